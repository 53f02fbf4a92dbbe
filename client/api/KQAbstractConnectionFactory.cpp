#include <ostrel/api/KQAbstractConnectionFactory.h>

#include <fmt/printf.h>

#include <ostrel/api/KQClientLibraryInfo.h>
#include <ostrel/api/KQConnection.h>
#include <ostrel/api/KQMQContext.h>
#include <ostrel/core/Settings.h>
#include <ostrel/core/Version.h>
#include <ostrel/messaging/KQAbstractTransport.h>

namespace ostrel {

namespace {
const char* const kBrokerURLNotSet = "BrokerURL not set.";
const char* const kUnsupportedProtocol = "Unsupported Protocol \"%s\" !";

const char* const kDefaultUserName = "guest";
const char* const kDefaultBrokerURL = "stomp://127.0.0.1";
constexpr int32_t kDefaultPort = 61613;
}  // namespace

TKQAbstractConnectionFactory::TKQAbstractConnectionFactory()
    : TKQAbstractConnectionFactory(kDefaultUserName, DefaultPassword(), kDefaultBrokerURL) {}

TKQAbstractConnectionFactory::TKQAbstractConnectionFactory(const std::string& userName, const std::string& password,
                                                           const std::string& brokerURL)
    : password_(password), userName_(userName) {
    SetBrokerURL(brokerURL);
}

std::string TKQAbstractConnectionFactory::GetBrokerURL() const { return brokerURI_ ? brokerURI_->GetURL() : ""; }

void TKQAbstractConnectionFactory::SetBrokerURL(const std::string& url) { brokerURI_ = CreateURI(url, kDefaultPort); }

void TKQAbstractConnectionFactory::SetConnectTimeout(int32_t ms) {
    connectTimeout_ = ms;
    useConnectTimeout_ = true;
}

std::shared_ptr<IClientLibraryInfo> TKQAbstractConnectionFactory::GetClientLibraryInfo() const {
    return std::make_shared<TKQClientLibraryInfo>(LibraryName(), LibraryVersion(), LibraryLegalNotice());
}

std::shared_ptr<TKQConnection> TKQAbstractConnectionFactory::DoCreateConnection(const std::string& userName,
                                                                                const std::string& password) {
    if (GetBrokerURL().empty()) throw EConfigurationException(kBrokerURLNotSet);
    std::shared_ptr<TKQAbstractTransport> transport = CreateTransport();
    IStompCommAdapter& adapter = *transport->GetCommAdapter();
    // Only the scheme is named: the URL may carry user information.
    if (!adapter.SupportsScheme(brokerURI_->GetScheme()))
        throw EConfigurationException(fmt::sprintf(kUnsupportedProtocol, brokerURI_->GetScheme()));
    if (useConnectTimeout_) adapter.SetConnectTimeout(connectTimeout_);
    transport->SetClientID(clientID_);
    transport->SetLogin(userName);
    transport->SetPasscode(password);
    // A user or password written in the URL replaces the ones above.
    transport->SetURI(brokerURI_);
    std::shared_ptr<TKQConnection> connection = TKQConnection::Create(std::move(transport));
    connection->SetConnectTimeout(connectTimeout_);
    connection->SetSendTimeout(sendTimeout_);
    if (!clientID_.empty()) connection->AssignClientID(clientID_);
    return connection;
}

IConnectionPtr TKQAbstractConnectionFactory::CreateConnection() { return CreateConnection(userName_, password_); }

IConnectionPtr TKQAbstractConnectionFactory::CreateConnection(const std::string& userName,
                                                              const std::string& password) {
    return DoCreateConnection(userName, password);
}

IMQContextPtr TKQAbstractConnectionFactory::CreateContext() { return CreateContext(userName_, password_); }

IMQContextPtr TKQAbstractConnectionFactory::CreateContext(TAcknowledgementMode sessionMode) {
    return CreateContext(userName_, password_, sessionMode);
}

IMQContextPtr TKQAbstractConnectionFactory::CreateContext(const std::string& userName, const std::string& password) {
    return std::make_shared<TKQMQContext>(DoCreateConnection(userName, password));
}

IMQContextPtr TKQAbstractConnectionFactory::CreateContext(const std::string& userName, const std::string& password,
                                                          TAcknowledgementMode sessionMode) {
    return std::make_shared<TKQMQContext>(DoCreateConnection(userName, password), sessionMode);
}

}  // namespace ostrel
