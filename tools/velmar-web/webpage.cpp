// velmar-web's pages over plain TCP and over TLS, made here from webpage.h:
// a WebSocket's work is the slowest of the server's to compile, and in a
// file of its own it compiles beside the connections and terminals
// (webhttp.cpp).
#include "webpage.h"
#include "websession.h"

namespace vweb {

template class CPage<PlainStream>;
template class CPage<TlsStream>;

}  // namespace vweb
