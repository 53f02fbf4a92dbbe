// Uses the library built as a subproject: what it says about itself, and a
// refused connect on 127.0.0.1 caught as the library's exception.
#include <cstdio>

#include <ostrel/ostrel.h>

int main() {
    ostrel::TKQConnectionFactory factory;
    const auto info = factory.GetClientLibraryInfo();
    std::printf("%s %s\n%s\n", info->GetName().c_str(), info->GetVersion().c_str(), info->GetLegalNotice().c_str());
    factory.SetBrokerURL("stomp://127.0.0.1:1");
    try {
        factory.CreateConnection()->Start();
    } catch (const ostrel::EMQException& e) {
        std::printf("refused: %s\n", e.what());
        return 0;
    }
    return 1;
}
