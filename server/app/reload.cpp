// The operator's reload: the keys of [config], then the TLS pair.
#include <string>

#include "app/app.h"
#include "base/config.h"
#include "net/secure.h"

std::string reload_configuration(int* problems) {
    std::string out;
    int count = 0;
    if (reload_keys(&out, &count)) {
        // The pair's own records say what became of it; the caller hears it too.
        char cert[8];
        char key[8];
        bool pair_set = config_text("tls_cert", cert, sizeof cert) + config_text("tls_key", key, sizeof key) > 0;
        if (reload_tls() == 0) {
            out += "\nTLS pair reloaded";
        } else if (pair_set) {
            out += "\nTLS pair not reloaded, the one in use stays (the log says why)";
            ++count;
        }
    }
    if (problems != nullptr) *problems = count;
    return out;
}
