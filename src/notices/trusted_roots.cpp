#include "src/notices/trusted_roots.hpp"

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace notices {

namespace {

// The environment as OpenSSL reads it for its default paths: nothing for a
// program running with privileges it was given (set-user-ID and the like).
const char* safe_getenv(const char* name) {
#ifdef __GLIBC__
  return ::secure_getenv(name);
#else
  return ::getuid() == ::geteuid() && ::getgid() == ::getegid() ? std::getenv(name) : nullptr;
#endif
}

// The file the default paths load: SSL_CERT_FILE when it is set, even empty.
std::string default_certificate_file() {
  const char* named = safe_getenv(X509_get_default_cert_file_env());
  return named ? named : X509_get_default_cert_file();
}

struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using Certificate = std::unique_ptr<X509, X509Free>;

// Every certificate of `file` whose subject is `name`; none when the file
// cannot be read to its end, as the default load takes none of such a file.
std::vector<Certificate> certificates_named(const std::string& file, const X509_NAME* name) {
  std::vector<Certificate> found;
  BIO* in = BIO_new_file(file.c_str(), "r");
  if (!in) return found;
  // The reader's complaints stay out of the error queue: this runs inside a
  // handshake, whose outcome the queue decides.
  ERR_set_mark();
  for (;;) {
    Certificate certificate(PEM_read_bio_X509_AUX(in, nullptr, nullptr, const_cast<char*>("")));
    if (!certificate) break;
    if (X509_NAME_cmp(X509_get_subject_name(certificate.get()), name) == 0) found.push_back(std::move(certificate));
  }
  // The reader stops at the end of the file with "no start line"; anything
  // else is a file that does not read.
  const unsigned long last = ERR_peek_last_error();
  const bool at_end = ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
  ERR_pop_to_mark();
  BIO_free(in);
  if (!at_end) found.clear();
  return found;
}

// The lookup's method data: the file it reads.
int new_item(X509_LOOKUP* lookup) {
  return X509_LOOKUP_set_method_data(lookup, new std::string(default_certificate_file()));
}

void free_item(X509_LOOKUP* lookup) { delete static_cast<std::string*>(X509_LOOKUP_get_method_data(lookup)); }

// Adds to the store every certificate of the file with the subject `name`,
// and answers one of them, as the directory lookup does.
int get_by_subject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* answer) {
  if (type != X509_LU_X509 || name == nullptr) return 0;
  const auto* file = static_cast<const std::string*>(X509_LOOKUP_get_method_data(lookup));
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  if (file == nullptr || store == nullptr) return 0;
  auto found = certificates_named(*file, name);
  if (found.empty()) return 0;
  for (auto& certificate : found)
    if (!X509_STORE_add_cert(store, certificate.get())) return 0;
  X509_STORE_lock(store);
  X509_OBJECT* kept =
      X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, name);
  const int ok = kept != nullptr && X509_OBJECT_set1_X509(answer, X509_OBJECT_get0_X509(kept));
  X509_STORE_unlock(store);
  return ok;
}

X509_LOOKUP_METHOD* file_on_demand() {
  static X509_LOOKUP_METHOD* const method = [] {
    X509_LOOKUP_METHOD* made = X509_LOOKUP_meth_new("default certificate file, read on demand");
    if (made && X509_LOOKUP_meth_set_new_item(made, &new_item) && X509_LOOKUP_meth_set_free(made, &free_item) &&
        X509_LOOKUP_meth_set_get_by_subject(made, &get_by_subject))
      return made;
    X509_LOOKUP_meth_free(made);
    return static_cast<X509_LOOKUP_METHOD*>(nullptr);
  }();
  return method;
}

}  // namespace

bool use_default_trusted_roots(SSL_CTX* context) {
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  X509_LOOKUP_METHOD* method = file_on_demand();
  if (store == nullptr || method == nullptr) return false;
  // The lookups of X509_STORE_set_default_paths in its order, the file's load
  // replaced by the lookup above; like it, failures to find a default path
  // are not errors.
  if (X509_STORE_add_lookup(store, method) == nullptr) return false;
  X509_LOOKUP* directory = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
  if (directory == nullptr) return false;
  X509_LOOKUP_add_dir(directory, nullptr, X509_FILETYPE_DEFAULT);
  X509_LOOKUP* uri = X509_STORE_add_lookup(store, X509_LOOKUP_store());
  if (uri == nullptr) return false;
  X509_LOOKUP_add_store_ex(uri, nullptr, nullptr, nullptr);
  ERR_clear_error();
  return true;
}

}  // namespace notices
