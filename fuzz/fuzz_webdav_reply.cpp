// Arbitrary bytes as a server's answer to PROPFIND, read for the service
// root and for a folder below it at both depths. Every entry read lies
// inside the service address.
#include "WebDavClient.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static nubridge::WebDavClient client("http://127.0.0.1:1/dav/root", "user", "password", "");
    const std::string reply(reinterpret_cast<const char*>(data), size);
    for (const char* relative : {"", "a%20folder"}) {
        for (int depth : {0, 1}) {
            try {
                for (const auto& entry : client.parseMultistatus(reply, relative, depth, "PROPFIND"))
                    if (entry.selfAddress.rfind("http://127.0.0.1:1/dav/root/", 0) != 0) __builtin_trap();
            } catch (const nubridge::ServiceError&) {
            }
        }
    }
    return 0;
}
