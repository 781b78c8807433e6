/* The server's certificate: the configured one, or a self-signed one made
 * at the first start. */
#ifndef ZOKFWD_TLS_H
#define ZOKFWD_TLS_H

#include <string>
#include <vector>

namespace zokfwd {

/* Makes an EC P-256 key (file 0600) and a self-signed certificate for the
 * given host names and addresses, unless both files exist. Empty string
 * or the error. */
std::string ensure_certificate(const std::string &certPath, const std::string &keyPath,
                               const std::vector<std::string> &names);

} // namespace zokfwd

#endif
