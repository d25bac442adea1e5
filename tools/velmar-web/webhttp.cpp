// velmar-web's HTTP connections and terminals over plain TCP and over TLS,
// made here from webhttp.h and websession.h for the server (webserver.cpp),
// beside the pages of webpage.cpp.
#include "webhttp.h"

namespace vweb {

template void StartHttpConnection<PlainStream>(CServer& server, PlainStream&& stream, const std::string& strPeer);
template void StartHttpConnection<TlsStream>(CServer& server, TlsStream&& stream, const std::string& strPeer);
template void StopSessions<PlainStream>(CSessionTable<PlainStream>& table);
template void StopSessions<TlsStream>(CSessionTable<TlsStream>& table);

}  // namespace vweb
