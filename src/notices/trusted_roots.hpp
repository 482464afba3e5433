// The trusted roots of the notices connection: what OpenSSL's default verify
// paths trust (`SSL_CTX_set_default_verify_paths`), read only as a
// verification asks for them.
//
// The default paths load the whole default certificate file into memory up
// front: with the system's roots (some 150), over half a MiB of parsed
// certificates for the life of every connection, freed at its end into a heap
// too fragmented to give it back. Here the file is read again when a
// verification looks for an issuer, and only the certificates whose subject is
// the one looked for are kept. The directory lookups stay as they are (they
// already read on demand), and the order is the same: the file first, then the
// directory.
//
// What a verification finds is the same: the file named by SSL_CERT_FILE, or
// else OpenSSL's default file, read with the same PEM reader at the time of the
// lookup; every certificate there with the subject looked for, and none when
// the file does not read to its end. Certificate revocation lists in the file
// are not kept; they would only matter to a verification that checks
// revocation, which this connection does not ask for.
#pragma once

#include <openssl/ssl.h>

namespace notices {

// Sets up `context`'s certificate store as above. Answers whether it could.
bool use_default_trusted_roots(SSL_CTX* context);

}  // namespace notices
