#pragma once
#include <memory>
#include <string>

#include <ostrel/messaging/KQMQInterfaces.h>

namespace ostrel {

/// Which client library is in use: name, version, legal notice and a map of
/// further properties (empty unless a caller fills it). A new one on every
/// GetClientLibraryInfo of the connection factory, owned by the caller
/// through std::shared_ptr. Not thread-safe once its properties are written;
/// reading from several threads is fine.
class TKQClientLibraryInfo final : public virtual IClientLibraryInfo {
public:
    /// The three texts, in this order; the properties start empty.
    TKQClientLibraryInfo(std::string name, std::string version, std::string legalNotice);

    std::string GetName() const override { return name_; }
    std::string GetVersion() const override { return version_; }
    std::string GetLegalNotice() const override { return legalNotice_; }
    std::shared_ptr<IPrimitiveMap> GetProperties() const override { return properties_; }

private:
    std::string legalNotice_;
    std::string name_;
    std::string version_;
    std::shared_ptr<IPrimitiveMap> properties_;
};

}  // namespace ostrel
