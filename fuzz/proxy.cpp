// Fuzz target: the PROXY protocol header, as a connection from an address
// of proxy_from begins. The server's own parse_proxy_header reads the bytes
// from guarded memory that ends where they end, so any read past them
// stops the run.
//
// Properties: a header found is never longer than the bytes or the limit
// (536); the header alone gives the same result as the header with what
// follows it; a prefix of a header is incomplete, never a different
// header; the client it names is of a family the server knows, and its
// text fits the record's address field. "invalid" stays invalid when more
// bytes follow.
//
// Input: the bytes a proxy sends first.
#include <cstdint>
#include <cstring>

#include "fuzz_support.h"
#include "base/address.h"
#include "net/proxy.h"
#include "win/winsock.h"

namespace {

proxy_result parse(const std::uint8_t* data, std::size_t size, proxy_header* out) {
    fuzz::Guarded memory(size);
    std::memcpy(memory.get(), data, size);
    return parse_proxy_header(reinterpret_cast<const unsigned char*>(memory.get()), size, out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    proxy_header whole;
    proxy_result result = parse(data, size, &whole);
    if (result == proxy_result::done) {
        fuzz::require(whole.length <= size && whole.length <= kProxyHeaderMax, "header longer than its bytes");
        proxy_header alone;
        fuzz::require(parse(data, whole.length, &alone) == proxy_result::done, "the header alone is no header");
        fuzz::require(alone.length == whole.length && alone.has_source == whole.has_source,
                      "the header alone reads differently");
        if (whole.has_source) {
            fuzz::require(whole.source.family == win::AF_INET || whole.source.family == win::AF_INET6,
                          "unknown family");
            fuzz::require(std::memcmp(&alone.source, &whole.source, sizeof whole.source) == 0,
                          "the client differs without what follows");
            char text[80];
            address_text(whole.source, text, sizeof text);
            fuzz::require(text[0] != '\0' && std::strlen(text) < 46, "client text does not fit");
        }
        for (std::size_t n = 1; n < whole.length; n += 1 + n / 8) {
            proxy_header part;
            fuzz::require(parse(data, n, &part) == proxy_result::incomplete, "a prefix of a header is complete");
        }
    } else if (result == proxy_result::invalid && size < 4096) {
        std::uint8_t more[4096 + 16];
        std::memcpy(more, data, size);
        std::memcpy(more + size, "\r\n\r\n", 4);
        proxy_header longer;
        fuzz::require(parse(more, size + 4, &longer) == proxy_result::invalid, "more bytes mended a refused header");
    }
    return 0;
}
