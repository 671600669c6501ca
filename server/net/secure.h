// TLS on the listening sockets: the certificate and key that keys "tls_cert"
// and "tls_key" of section "config" name, the suites that "tls_ciphers"
// and "tls_ciphersuites" choose, the reload on SIGHUP, and the
// reports that tell TLS connections from plain ones.
#pragma once

#include <cstddef>

#include "win/winsock.h"


// Loads the pair into every listening socket when both keys are set (a
// relative path is relative to the program's directory): 0 when TLS is
// off (no key set) or on, 1 when it cannot be had (noted as the network
// side's failure, kTlsUnavailable with the reason: last_net_failure).
// A key file that the group or others may read is a warning.
int start_tls(const win::SOCKET* listeners, int count);

// Loads the pair anew (SIGHUP) into every listening socket: a pair that
// cannot be loaded keeps the one in use on all of them, with a log record
// and a monitor line that say why. 0 when the new pair is in use, 1
// otherwise.
int reload_tls();
