#include <ostrel/api/KQAbstractConnection.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <iterator>
#include <system_error>
#include <fmt/printf.h>

#include <ostrel/api/KQAbstractSession.h>
#include <ostrel/api/KQMessageConsumer.h>
#include <ostrel/core/CallbackGuard.h>
#include <ostrel/core/Exceptions.h>
#include <ostrel/core/Logging.h>
#include <ostrel/core/MainThread.h>
#include <ostrel/messaging/KQAbstractTransport.h>
#include <ostrel/stomp/KQConnectWithFailoverSupport.h>
#include <ostrel/transport/KQTcpErrors.h>
#include <ostrel/transport/KQThread.h>

namespace ostrel {

namespace {
const char* const kConnectionClosed = "Connection is closed.";
const char* const kClientIDAlreadySet = "The ClientID has already been set";
const char* const kClientIDOnUsedConnection = "Setting ClientID on a used Connection is not allowed";
const char* const kStartedAlready = "Connection started already!";
const char* const kDurableNeedsClientID =
    "You cannot create a durable subscriber without specifying a unique clientID on a Connection";
const char* const kTransportProblem = "The connection has failed due to a transport problem: ";
const char* const kConnectTimeOut = " (ConnectTimeOut: %d msec)";
const char* const kUnknownError = "unknown error";
const char* const kConnectionLost = "The connection to the broker was lost: %s";
const char* const kNoMatchingConsumer = "Found no matching consumer for message with subscription %s";
const char* const kRecovering = "The connection to the broker was lost; recovering: %s";
const char* const kRecovered = "The connection to the broker was recovered (%s:%s)";
const char* const kNotRecovered = "The connection to the broker could not be recovered: %s";
const char* const kStillRecovering = "The connection to the broker is being recovered: gave up waiting after %d ms";
const char* const kRecoveryOption = "recovery";

// Raised by the recovery's sleep once the connection closes.
struct TRecoveryStopped {};

}  // namespace

std::shared_ptr<TKQAbstractConnection> TKQAbstractConnection::Own(TKQAbstractConnection* connection) {
    // The last reference may go inside one of the connection's own
    // dispatches, whose thread still uses the transport, the adapter and (on
    // the receive thread) the thread object itself.
    return std::shared_ptr<TKQAbstractConnection>(connection, TKQCallbackGuard::TDeleter());
}

TKQAbstractConnection::TKQAbstractConnection(std::shared_ptr<TKQAbstractTransport> transport)
    : transport_(std::move(transport)) {
    Assert(transport_ != nullptr);
}

TKQAbstractConnection::~TKQAbstractConnection() {
    EndRecovery();
    // Never reached through the callback guard, which defers a release on
    // that thread; kept from terminating the program all the same.
    if (recoveryThread_.joinable()) recoveryThread_.detach();
    if (!closed_.load()) {
        try {
            Close();
        } catch (...) {
            // Closed as far as it could be; nobody is left to be told.
        }
    }
    sessions_.Clear();
    // Messages may keep the transport alive a little longer; it must not call
    // back into a connection that is gone.
    transport_->SetMessageHandler(nullptr);
    transport_->SetConnectionLostHandler(nullptr);
}

void TKQAbstractConnection::InstallMessageHandler() {
    transport_->SetMessageHandler([weak = weak_from_this()](const IMessagePtr& message) {
        // The scope outlives the strong reference, so that a last release
        // inside the dispatch is deferred.
        TKQCallbackGuard::TScope scope;
        if (const auto self = weak.lock()) self->DispatchMessage(message);
    });
    transport_->SetConnectionLostHandler([weak = weak_from_this()](const std::exception_ptr& reason) {
        // A listener may drop the last reference here as well.
        TKQCallbackGuard::TScope scope;
        if (const auto self = weak.lock()) self->ConnectionLost(reason);
    });
    GetCommAdapter().SetOnPendingDelivery([weak = weak_from_this()] {
        TKQCallbackGuard::TScope scope;
        if (const auto self = weak.lock()) self->DeliverKept();
    });
}

void TKQAbstractConnection::ConnectionLost(const std::exception_ptr& reason) {
    if (closing_.load() || closed_.load()) return;
    if (recoveryEnabled_.load()) {
        StartRecovery(reason);
        return;
    }
    const std::shared_ptr<IExceptionListener> listener = GetExceptionListener();
    if (!listener) return;
    try {
        std::rethrow_exception(reason);
    } catch (const ETcpError& e) {
        // The socket's own error stays reachable as the nested cause.
        try {
            std::throw_with_nested(EMQException(fmt::sprintf(kConnectionLost, e.what())));
        } catch (const EMQException& lost) {
            listener->OnException(lost);
        }
    } catch (const EMQException& e) {
        listener->OnException(e);
    } catch (const std::exception& e) {
        listener->OnException(EMQException(fmt::sprintf(kConnectionLost, e.what())));
    } catch (...) {
        listener->OnException(EMQException(fmt::sprintf(kConnectionLost, kUnknownError)));
    }
}

std::shared_ptr<IExceptionListener> TKQAbstractConnection::GetExceptionListener() const {
    std::lock_guard lock(exceptionListenerLock_);
    return exceptionListener_;
}

void TKQAbstractConnection::SetExceptionListener(std::shared_ptr<IExceptionListener> listener) {
    std::lock_guard lock(exceptionListenerLock_);
    exceptionListener_ = std::move(listener);
}

void TKQAbstractConnection::CheckNotClosed() const {
    if (closed_.load()) throw EIllegalStateException(kConnectionClosed);
}

void TKQAbstractConnection::CheckNotClosedAndNotFailed() const {
    CheckNotClosed();
    if (failed_.load()) throw EMQException(failureText_);
}

void TKQAbstractConnection::CheckNotStarted() const {
    if (started_.load()) throw EMQException(kStartedAlready);
}

IStompCommAdapter& TKQAbstractConnection::GetCommAdapter() const {
    const auto& adapter = transport_->GetCommAdapter();
    Assert(adapter != nullptr);
    return *adapter;
}

void TKQAbstractConnection::CloseSessions() {
    const TSessionArray sessions = sessions_.Snapshot();
    std::exception_ptr first;
    for (auto it = sessions.rbegin(); it != sessions.rend(); ++it) {
        try {
            (*it)->Close();
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    if (first) std::rethrow_exception(first);
}

void TKQAbstractConnection::CheckDurableSubscription() {
    if (!clientIDSet_) throw EMQException(kDurableNeedsClientID);
}

bool TKQAbstractConnection::GetEnableFailoverProtocol() const { return transport_->GetEnableFailoverProtocol(); }

void TKQAbstractConnection::SetEnableFailoverProtocol(bool value) {
    CheckNotStarted();
    transport_->SetEnableFailoverProtocol(value);
}

void TKQAbstractConnection::SetMaxLineLength(int32_t value) {
    CheckNotStarted();
    maxLineLength_ = value;
}

void TKQAbstractConnection::SendHeartbeat() { GetCommAdapter().SendHeartbeat(); }

void TKQAbstractConnection::CheckHeartbeat() {
    IStompCommAdapter& adapter = GetCommAdapter();
    adapter.RequireStompVersion(STOMP_VERSION_1_1);
    adapter.CheckHeartbeat();
}

bool TKQAbstractConnection::WaitForHeartbeat(int32_t timeoutMs) { return GetCommAdapter().WaitForHeartbeat(timeoutMs); }

void TKQAbstractConnection::SetMessageTransformer(std::shared_ptr<IMessageTransformer> transformer) {
    CheckNotStarted();
    messageTransformer_ = std::move(transformer);
}

// The transport checks the two ids against each other under its lock.
void TKQAbstractConnection::SetMapTransformationID(const std::string& id) { transport_->SetMapTransformationID(id); }

void TKQAbstractConnection::SetObjectTransformationID(const std::string& id) {
    transport_->SetObjectTransformationID(id);
}

bool TKQAbstractConnection::IsConnected() const { return transport_->GetConnected(); }

bool TKQAbstractConnection::StillConnected() const {
    return transport_->GetConnected() && GetCommAdapter().IsConnected();
}

std::string TKQAbstractConnection::GetSessionID() const {
    CheckNotClosed();
    return transport_->GetSessionID();
}

std::string TKQAbstractConnection::GetServer() const {
    CheckNotClosed();
    return transport_->GetServerName();
}

TStompVersion TKQAbstractConnection::GetStompVersion() const {
    CheckNotClosed();
    return GetCommAdapter().GetStompVersion();
}

void TKQAbstractConnection::SetClientID(const std::string& id) {
    CheckNotClosedAndNotFailed();
    if (clientIDSet_) throw EIllegalStateException(kClientIDAlreadySet);
    // The id travels only in CONNECT; once connected it could not reach the broker.
    if (used_) throw EIllegalStateException(kClientIDOnUsedConnection);
    transport_->SetClientID(id);
    clientID_ = id;
    clientIDSet_ = true;
}

void TKQAbstractConnection::AssignClientID(const std::string& id) { SetClientID(id); }

void TKQAbstractConnection::ConnectTransport() {
    failed_.store(false);
    failureText_.clear();
    try {
        IStompCommAdapter& adapter = GetCommAdapter();
        if (useConnectTimeout_) {
            adapter.SetConnectTimeout(connectTimeout_);
            adapter.SetUseConnectTimeout(true);
        }
        if (maxLineLength_ > 0) adapter.SetMaxLineLength(maxLineLength_);
        // A failover connect leaves the member it reached as the adapter's URI.
        if (!connectURI_) connectURI_ = adapter.GetURI();
        transport_->Connect();
        used_ = true;
        recoveryEnabled_.store(RecoveryRequested());
    } catch (const EConfigurationException&) {
        // A URL that cannot be used is no transport problem: raised as it is.
        throw;
    } catch (const std::exception& e) {
        failureText_ = kTransportProblem + std::string(e.what());
    } catch (...) {
        failureText_ = kTransportProblem + std::string(kUnknownError);
    }
    if (!failureText_.empty()) {
        if (useConnectTimeout_) failureText_ += fmt::sprintf(kConnectTimeOut, connectTimeout_);
        failed_.store(true);
    }
}

void TKQAbstractConnection::Start() {
    if (started_.load()) {
        CheckNotClosed();
        return;
    }
    // A closed connection is not connected again only to be refused.
    CheckNotClosed();
    // A recovery under way connects by itself.
    AwaitRecovery(useConnectTimeout_ && connectTimeout_ > 0 ? connectTimeout_ : DefaultReceiptTimeout);
    if (!GetCommAdapter().IsConnected()) ConnectTransport();
    CheckNotClosedAndNotFailed();
    for (const ISessionPtr& session : sessions_.Snapshot()) {
        const auto startable = std::dynamic_pointer_cast<IStartable>(session);
        Assert(startable != nullptr);
        startable->Start();
    }
    started_.store(true);
}

void TKQAbstractConnection::Stop() {
    if (!started_.load()) return;
    for (const ISessionPtr& session : sessions_.Snapshot()) {
        const auto stoppable = std::dynamic_pointer_cast<IStoppable>(session);
        Assert(stoppable != nullptr);
        stoppable->Stop();
    }
    started_.store(false);
    UpdateReceiveThread();
}

void TKQAbstractConnection::Close() {
    if (closed_.load()) return;
    closing_.store(true);
    EndRecovery();
    // A failure that leaves something open on the broker is told, after
    // everything was closed as far as it could be. Once the connection itself
    // is gone the broker has ended all of it: nothing is left to report.
    std::exception_ptr first;
    try {
        CloseSessions();
    } catch (...) {
        if (StillConnected()) first = std::current_exception();
    }
    try {
        transport_->Disconnect();
    } catch (...) {
        if (!first && StillConnected()) first = std::current_exception();
    }
    closed_.store(true);
    if (first) std::rethrow_exception(first);
}

ISessionPtr TKQAbstractConnection::CreateSession(bool transacted, TAcknowledgementMode mode) {
    CheckNotClosed();
    ISessionPtr session = DoCreateSession(transacted, mode);
    AddSession(session);
    return session;
}

ISessionPtr TKQAbstractConnection::CreateSession(TAcknowledgementMode mode) {
    return CreateSession(mode == TAcknowledgementMode::SessionTransacted, mode);
}

void TKQAbstractConnection::SetConnectTimeout(int32_t ms) {
    if (ms == connectTimeout_) return;
    connectTimeout_ = ms;
    useConnectTimeout_ = true;
}

void TKQAbstractConnection::AddSession(const ISessionPtr& session) { sessions_.Add(session); }

void TKQAbstractConnection::RemoveSession(const ISessionPtr& session) { sessions_.Remove(session); }

void TKQAbstractConnection::UnsubscribeDurable(const std::string& stompDestination,
                                               const std::string& subscriptionName) {
    CheckNotClosedAndNotFailed();
    transport_->UnsubscribeDurable(stompDestination, subscriptionName);
}

void TKQAbstractConnection::RouteConsumer(const std::shared_ptr<TKQAbstractSession>& session,
                                          const std::shared_ptr<TKQMessageConsumer>& consumer) {
    std::lock_guard lock(routesLock_);
    routes_[consumer->GetConsumerID().GetID()].push_back({session, consumer, consumer.get(), false});
}

void TKQAbstractConnection::UnrouteConsumer(const TKQMessageConsumer& consumer) {
    std::lock_guard lock(routesLock_);
    const auto entry = routes_.find(consumer.GetConsumerID().GetID());
    if (entry == routes_.end()) return;
    std::vector<TConsumerRoute>& routes = entry->second;
    const auto route = std::find_if(routes.begin(), routes.end(),
                                    [&](const TConsumerRoute& r) { return r.Identity == &consumer; });
    if (route == routes.end()) return;
    if (route->Listening) listening_.fetch_sub(1);
    routes.erase(route);
    if (routes.empty()) routes_.erase(entry);
}

void TKQAbstractConnection::SetListening(const TKQMessageConsumer& consumer, bool listening) {
    std::lock_guard lock(routesLock_);
    const auto entry = routes_.find(consumer.GetConsumerID().GetID());
    if (entry == routes_.end()) return;
    for (TConsumerRoute& route : entry->second) {
        if (route.Identity != &consumer || route.Listening == listening) continue;
        route.Listening = listening;
        listening_.fetch_add(listening ? 1 : -1);
    }
}

bool TKQAbstractConnection::FindRoute(const std::string& subscription, std::shared_ptr<TKQAbstractSession>& session,
                                      std::shared_ptr<TKQMessageConsumer>& consumer) const {
    // Copied, so that no reference is let go under the lock: a release may
    // close or destroy what unroutes itself. The usual single route is copied
    // without allocating.
    TConsumerRoute first;
    std::vector<TConsumerRoute> more;
    {
        std::lock_guard lock(routesLock_);
        const auto entry = routes_.find(subscription);
        if (entry == routes_.end() || entry->second.empty()) return false;
        first = entry->second.front();
        more.assign(std::next(entry->second.begin()), entry->second.end());
    }
    const auto tryRoute = [&session, &consumer](const TConsumerRoute& route) {
        auto open = route.Session.lock();
        if (!open || open->GetClosed()) return false;
        auto found = route.Consumer.lock();
        if (!found) return false;
        session = std::move(open);
        consumer = std::move(found);
        return true;
    };
    if (tryRoute(first)) return true;
    return std::any_of(more.begin(), more.end(), tryRoute);
}

void TKQAbstractConnection::DispatchMessage(const IMessagePtr& message) {
    std::string storage;
    const std::string& subscription = TKQMessageConsumer::SubscriptionOf(*message, storage);
    std::shared_ptr<TKQAbstractSession> session;
    std::shared_ptr<TKQMessageConsumer> consumer;
    // A session that closed since the lookup has removed the route: look again.
    while (FindRoute(subscription, session, consumer))
        if (session->OfferMessage(message, *consumer)) return;
    {
        std::lock_guard lock(discardedLock_);
        if (discarded_.count(subscription) > 0) return;
    }
    // On its way when its consumer closed: the broker keeps it.
    if (transport_->IsClosedSubscription(subscription)) return;
    // No consumer has it: a synchronous receive that read it decides.
    if (TKQMessageConsumer* receiver = TKQMessageConsumer::SynchronousReceiver()) {
        receiver->TakeUnclaimed(message);
        return;
    }
    throw EIllegalStateException(fmt::sprintf(kNoMatchingConsumer, subscription));
}

std::shared_ptr<TKQMessageConsumer> TKQAbstractConnection::FindConsumer(const std::string& consumerID) const {
    std::shared_ptr<TKQAbstractSession> session;
    std::shared_ptr<TKQMessageConsumer> consumer;
    return FindRoute(consumerID, session, consumer) ? consumer : nullptr;
}

bool TKQAbstractConnection::HasConsumerOf(const std::string& stompDestination) const {
    for (const ISessionPtr& session : sessions_.Snapshot()) {
        const auto own = std::dynamic_pointer_cast<TKQAbstractSession>(session);
        if (!own) continue;
        for (const IMessageConsumerPtr& consumer : own->GetConsumerList()->GetConsumers()) {
            const auto mine = std::dynamic_pointer_cast<TKQMessageConsumer>(consumer);
            const IDestinationPtr destination = mine ? mine->GetDestination() : nullptr;
            if (destination && destination->GetDestinationType() != TDestinationType::Queue &&
                destination->GetDestinationType() != TDestinationType::Topic &&
                transport_->GetDestinationName(destination) == stompDestination)
                return true;
        }
    }
    return false;
}

void TKQAbstractConnection::DiscardUnclaimed(const std::string& subscription) {
    std::lock_guard lock(discardedLock_);
    discarded_.insert(subscription);
}

void TKQAbstractConnection::DeliverKept() {
    for (const ISessionPtr& session : sessions_.Snapshot())
        if (const auto own = std::dynamic_pointer_cast<TKQAbstractSession>(session)) own->DeliverKept();
}

void TKQAbstractConnection::UpdateReceiveThread() {
    // Receipts of sends that did not wait are read there too.
    if (HasListeners() || transport_->GetOutstandingSends() > 0) {
        GetCommAdapter().StartReceiveThread();
        return;
    }
    GetCommAdapter().StopReceiveThread();
    // A session on another thread queued a send meanwhile and started the
    // thread before this stop: it runs again for that send.
    if (transport_->GetOutstandingSends() > 0) GetCommAdapter().StartReceiveThread();
}

bool TKQAbstractConnection::HasListeners() const {
    return started_.load() && !closed_.load() && listening_.load() > 0;
}

bool TKQAbstractConnection::RecoveryRequested() const {
    if (connectURI_ && TKQConnectWithFailoverSupport::OptionsOf(*connectURI_, DefaultStompPort).recovery) return true;
    // A plain URL's option, or the option of the failover member reached.
    return transport_->GetParameter(kRecoveryOption) == "true";
}

bool TKQAbstractConnection::GetRecovering() const {
    std::lock_guard lock(recoveryLock_);
    return recoveryState_ == TRecoveryState::Recovering;
}

TConnectionStatistics TKQAbstractConnection::GetStatistics() const { return transport_->Statistics().Snapshot(); }

void TKQAbstractConnection::TellListener(const EMQException& error) {
    // The listener may drop the last reference to the connection.
    const TKQCallbackGuard::TScope scope;
    const std::shared_ptr<IExceptionListener> listener = GetExceptionListener();
    if (!listener) return;
    try {
        listener->OnException(error);
    } catch (...) {
    }
}

void TKQAbstractConnection::StartRecovery(const std::exception_ptr& reason) {
    for (const ISessionPtr& session : sessions_.Snapshot())
        if (const auto own = std::dynamic_pointer_cast<TKQAbstractSession>(session)) own->ConnectionLost();
    bool first = false;
    {
        std::lock_guard lock(recoveryLock_);
        if (recoveryStopping_) return;
        lossPending_ = true;
        // A loss while restoring belongs to the recovery under way.
        first = recoveryState_ != TRecoveryState::Recovering;
        recoveryState_ = TRecoveryState::Recovering;
        if (!recoveryThread_.joinable()) {
            try {
                recoveryThread_ = std::thread([this] { RecoveryMain(); });
                recoveryThreadId_.store(recoveryThread_.get_id());
            } catch (const std::system_error& e) {
                recoveryState_ = TRecoveryState::Failed;
                recoveryFailure_ = fmt::sprintf(kNotRecovered, e.what());
            }
        }
    }
    recoveryChanged_.notify_all();
    if (!GetRecovering()) {
        if (LogEnabled(TLogLevel::Error))
            Log(TLogLevel::Error, transport_->GetLogTag() + "recovery not started: " + LogText(reason));
        TellListener(EMQException(fmt::sprintf(kNotRecovered, LogText(reason))));
    } else if (first) {
        if (LogEnabled(TLogLevel::Connection))
            Log(TLogLevel::Connection, transport_->GetLogTag() + "recovery begun: " + LogText(reason));
        TellListener(EKQConnectionInterrupted(fmt::sprintf(kRecovering, LogText(reason))));
    }
}

void TKQAbstractConnection::RecoveryMain() {
    TKQThread::SetCurrentThreadName("Ostrel recovery");
    const TFailoverOptions options = TKQConnectWithFailoverSupport::OptionsOf(*connectURI_, DefaultStompPort);
    // Rounds whose restore met another loss, in a row: they back off as
    // failed connects do.
    int32_t restoreFailures = 0;
    TDecimal4 delay = TDecimal4::FromInt(options.initialReconnectDelay);
    for (;;) {
        {
            std::unique_lock lock(recoveryLock_);
            recoveryChanged_.wait(lock, [this] { return lossPending_ || recoveryStopping_; });
            if (recoveryStopping_) break;
            lossPending_ = false;
        }
        std::exception_ptr failure;
        try {
            Recover();
        } catch (const TRecoveryStopped&) {
            break;
        } catch (...) {
            failure = std::current_exception();
        }
        bool again = false;
        {
            std::lock_guard lock(recoveryLock_);
            if (recoveryStopping_) break;
            // Lost again while restoring (a restarted broker refuses its
            // streams until it has brought them back, and closes the
            // connection): another round, until the attempts are used up.
            again = lossPending_;
            if (again && options.maxReconnectAttempts != -1 && restoreFailures >= options.maxReconnectAttempts)
                again = false;
            if (!again) {
                lossPending_ = false;
                recoveryState_ = failure ? TRecoveryState::Failed : TRecoveryState::Idle;
                if (failure) recoveryFailure_ = fmt::sprintf(kNotRecovered, LogText(failure));
            }
        }
        recoveryChanged_.notify_all();
        NotifyMainThreadWaiters();
        if (again) {
            ++restoreFailures;
            std::unique_lock lock(recoveryLock_);
            const auto pause = std::chrono::milliseconds(delay.Trunc());
            if (recoveryChanged_.wait_for(lock, pause, [this] { return recoveryStopping_; })) break;
            delay = TKQConnectWithFailoverSupport::NextReconnectDelay(delay, options);
            continue;
        }
        restoreFailures = 0;
        delay = TDecimal4::FromInt(options.initialReconnectDelay);
        if (failure) {
            // Nothing runs on a half-restored session.
            try {
                transport_->Disconnect();
            } catch (...) {
            }
            if (LogEnabled(TLogLevel::Error))
                Log(TLogLevel::Error, transport_->GetLogTag() + "recovery given up: " + LogText(failure));
            TellListener(EMQException(fmt::sprintf(kNotRecovered, LogText(failure))));
        } else {
            const std::shared_ptr<IURI> uri = GetCommAdapter().GetURI();
            if (LogEnabled(TLogLevel::Connection))
                Log(TLogLevel::Connection, transport_->GetLogTag() + "recovered: connected to " +
                                               (uri ? MaskURL(uri->GetURL()) : std::string("?")));
            TellListener(EKQConnectionRecovered(fmt::sprintf(kRecovered, uri ? uri->GetHost() : std::string(),
                                                             uri ? uri->GetPort() : std::string())));
        }
    }
    recoveryThreadDone_.store(true);
    recoveryChanged_.notify_all();
    NotifyMainThreadWaiters();
}

void TKQAbstractConnection::Recover() {
    // The lost session's socket and receive thread go first.
    try {
        transport_->Disconnect();
    } catch (...) {
    }
    auto stopping = [this] {
        std::lock_guard lock(recoveryLock_);
        return recoveryStopping_;
    };
    // The failover loop's sleeps end early once the connection closes.
    auto sleep = [this](uint32_t ms) {
        std::unique_lock lock(recoveryLock_);
        if (recoveryChanged_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return recoveryStopping_; }))
            throw TRecoveryStopped();
    };
    if (stopping()) throw TRecoveryStopped();
    transport_->GetFailoverSupport().ConnectWithFailover(connectURI_, sleep);
    if (stopping()) throw TRecoveryStopped();
    const uint64_t generation = transport_->GetGeneration();
    for (const ISessionPtr& session : sessions_.Snapshot())
        if (const auto own = std::dynamic_pointer_cast<TKQAbstractSession>(session)) own->Restore(generation);
    // Delivery resumes where it ran: kept messages first, then what arrives.
    if (started_.load()) {
        for (const ISessionPtr& session : sessions_.Snapshot()) {
            const auto own = std::dynamic_pointer_cast<TKQAbstractSession>(session);
            if (own && !own->GetClosed()) own->Start();
        }
    }
    UpdateReceiveThread();
}

void TKQAbstractConnection::EndRecovery() noexcept {
    {
        std::lock_guard lock(recoveryLock_);
        recoveryStopping_ = true;
    }
    recoveryChanged_.notify_all();
    if (!recoveryThread_.joinable()) return;
    // Close from a listener the recovery thread calls: the thread ends by
    // itself once the listener returns, and the destructor joins it.
    if (recoveryThread_.get_id() == std::this_thread::get_id()) return;
    WaitServingMainThread([this] { return recoveryThreadDone_.load(); });
    recoveryThread_.join();
}

void TKQAbstractConnection::AwaitRecovery(int32_t timeoutMs) {
    AwaitRecoveryUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0)), timeoutMs);
}

void TKQAbstractConnection::AwaitRecoveryUntil(std::chrono::steady_clock::time_point deadline, int32_t limitMs) {
    if (!recoveryEnabled_.load() || recoveryThreadId_.load() == std::this_thread::get_id()) return;
    std::unique_lock lock(recoveryLock_);
    auto ready = [this] { return recoveryState_ != TRecoveryState::Recovering || recoveryStopping_; };
    while (!ready() && std::chrono::steady_clock::now() < deadline) {
        if (!IsMainThread()) {
            recoveryChanged_.wait_until(lock, deadline, ready);
            continue;
        }
        // The recovery may need the main thread (hand-overs of the old receive thread).
        lock.unlock();
        CheckSynchronize();
        lock.lock();
        recoveryChanged_.wait_for(lock, std::chrono::milliseconds(10), ready);
    }
    if (recoveryState_ == TRecoveryState::Failed) throw EMQException(recoveryFailure_);
    if (!ready()) throw EKQConnectionInterrupted(fmt::sprintf(kStillRecovering, limitMs));
}

}  // namespace ostrel
