#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include <ostrel/core/Export.h>
#include <ostrel/messaging/KQMQInterfaces.h>
#include <ostrel/wire/KQURI.h>

namespace ostrel {

class TKQAbstractTransport;
class TKQConnection;

/// The entry point of the library: holds the broker URL and the default
/// credentials and makes connections and contexts from them; also reports
/// which client library is in use. TKQConnectionFactory binds it to the
/// RabbitMQ transport; applications make that one.
///
/// No network traffic happens here: a connection connects when it is started.
/// A factory keeps no list of what it made; connections and contexts are
/// independent of it. Threads: configure a factory from one thread; the
/// Create operations may then be called from any one thread at a time.
class OSTREL_EXPORT TKQAbstractConnectionFactory : public virtual IClientLibraryInfoProvider,
                                                   public virtual IConnectionFactory {
public:
    /// User "guest", the configured default password (OSTREL_DEFAULT_PASSWORD,
    /// "lapis" when unset), broker "stomp://127.0.0.1".
    TKQAbstractConnectionFactory();
    /// The given credentials and broker URL (see SetBrokerURL).
    TKQAbstractConnectionFactory(const std::string& userName, const std::string& password,
                                 const std::string& brokerURL);
    ~TKQAbstractConnectionFactory() override = default;

    /// A new STOMP transport, owned by the connection that receives it.
    virtual std::shared_ptr<TKQAbstractTransport> CreateTransport() = 0;

    std::shared_ptr<IClientLibraryInfo> GetClientLibraryInfo() const override;

    IConnectionPtr CreateConnection() override;
    IConnectionPtr CreateConnection(const std::string& userName, const std::string& password) override;
    IMQContextPtr CreateContext() override;
    IMQContextPtr CreateContext(TAcknowledgementMode sessionMode) override;
    IMQContextPtr CreateContext(const std::string& userName, const std::string& password) override;
    IMQContextPtr CreateContext(const std::string& userName, const std::string& password,
                                TAcknowledgementMode sessionMode) override;

    /// The broker URL, "stomp://host:port?options" or "failover:(...)?options"
    /// (see the README for the options). Written URLs get port 61613 when they
    /// name none. Reading gives the whole URL as written, user information
    /// included: treat it as secret.
    ///@{
    std::string GetBrokerURL() const;
    void SetBrokerURL(const std::string& url);
    ///@}
    /// The parsed broker URL; shared with the connections made from it.
    const std::shared_ptr<IURI>& GetBrokerURI() const { return brokerURI_; }
    /// The user name of the Create operations without credentials.
    ///@{
    std::string GetUserName() const { return userName_; }
    void SetUserName(const std::string& userName) { userName_ = userName; }
    ///@}
    /// The password of the Create operations without credentials. Never
    /// logged or shown.
    ///@{
    std::string GetPassword() const { return password_; }
    void SetPassword(const std::string& password) { password_ = password; }
    ///@}
    /// The client id given to every new connection, when not empty.
    ///@{
    std::string GetClientID() const { return clientID_; }
    void SetClientID(const std::string& clientID) { clientID_ = clientID; }
    ///@}
    /// The send time-out in milliseconds of new connections; -1 (the default)
    /// leaves the socket's own.
    ///@{
    int32_t GetSendTimeout() const { return sendTimeout_; }
    void SetSendTimeout(int32_t ms) { sendTimeout_ = ms; }
    ///@}
    /// The connect time-out in milliseconds of new connections.
    int32_t GetConnectTimeout() const { return connectTimeout_; }
    /// Also switches the connect time-out on for the adapters of new connections.
    void SetConnectTimeout(int32_t ms);
    /// Whether new connections' adapters use the connect time-out.
    ///@{
    bool GetUseConnectTimeout() const { return useConnectTimeout_; }
    void SetUseConnectTimeout(bool value) { useConnectTimeout_ = value; }
    ///@}

protected:
    /// Behind every Create operation; raises before any connection exists
    /// when the URL is empty or its scheme is not supported.
    std::shared_ptr<TKQConnection> DoCreateConnection(const std::string& userName, const std::string& password);

private:
    std::string clientID_;
    std::string password_;
    std::string userName_;
    std::shared_ptr<IURI> brokerURI_;
    int32_t sendTimeout_ = -1;
    int32_t connectTimeout_ = 0;
    bool useConnectTimeout_ = false;
};

}  // namespace ostrel
