/*
 * Reads, stores and deletes secrets through libsecret's blocking password calls, turning its
 * GError and C string results into std::expected values. Each call passes the same schema with the
 * attributes "service", fixed per store, and "account", given per call, so what save() writes is
 * what read() and remove() find. The service name is the only state held; nothing is cached.
 */
#include "auth/secret_store.hpp"

#include <libsecret/secret.h>

namespace pmx::secret {
namespace {

// Our items are found by their two attributes alone, whatever schema name
// another tool stored them under.
const SecretSchema* schema() {
  static const SecretSchema kSchema = {
      "app.pelmarotix.Secret",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
  };
  return &kSchema;
}

// Takes ownership of `error`. The message lives inside it, so the text is copied before the free.
// Null gives the fallback text.
std::string take_message(GError* error) {
  std::string text = error && error->message ? error->message : "unknown Secret Service failure";
  if (error) g_error_free(error);
  return text;
}

class LibsecretStore final : public SecretStore {
 public:
  explicit LibsecretStore(std::string service) : service_(std::move(service)) {}

  std::expected<std::optional<std::string>, std::string> read(std::string_view account) override {
    const std::string name(account);
    GError* error = nullptr;
    // The attribute pairs are variadic and end at a null char pointer; without it the call would
    // read past its arguments.
    gchar* found = secret_password_lookup_sync(schema(), nullptr, &error, "service", service_.c_str(), "account",
                                               name.c_str(), static_cast<const char*>(nullptr));
    if (error) {
      if (found) secret_password_free(found);
      return std::unexpected(take_message(error));
    }
    // No error and no result means there is no such item: a success holding an empty optional.
    if (!found) return std::optional<std::string>{};
    // Copied first, since `found` must go back through secret_password_free.
    std::string secret(found);
    secret_password_free(found);
    return std::optional<std::string>(std::move(secret));
  }

  std::expected<void, std::string> save(std::string_view account, std::string_view secret,
                                        std::string_view label) override {
    const std::string name(account), value(secret), title(label);
    GError* error = nullptr;
    const gboolean stored =
        secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, title.c_str(), value.c_str(), nullptr, &error,
                                   "service", service_.c_str(), "account", name.c_str(),
                                   static_cast<const char*>(nullptr));
    // A false result without a GError is a failure too; take_message then supplies its fallback
    // text.
    if (error || !stored) return std::unexpected(take_message(error));
    return {};
  }

  std::expected<void, std::string> remove(std::string_view account) override {
    const std::string name(account);
    GError* error = nullptr;
    // The returned flag tells whether anything was removed. It is ignored, so a missing item
    // counts as success.
    secret_password_clear_sync(schema(), nullptr, &error, "service", service_.c_str(), "account", name.c_str(),
                               static_cast<const char*>(nullptr));
    if (error) return std::unexpected(take_message(error));
    return {};
  }

 private:
  std::string service_;
};

}  // namespace

std::shared_ptr<SecretStore> system_secret_store(std::string service) {
  return std::make_shared<LibsecretStore>(std::move(service));
}

}  // namespace pmx::secret
