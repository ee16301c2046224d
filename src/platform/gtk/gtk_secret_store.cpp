/*
 * Reads and writes text secrets through libsecret's blocking password calls. Both entry points run
 * the same steps: check that a session bus address is set, build a schema around the caller's
 * schema name, make the call with the single attribute "item", and turn a GError into the failed
 * Result. Lookup keeps "nothing stored" apart from failure by returning an empty optional.
 */
#include "platform/gtk/gtk_secret_store.h"

#include <libsecret/secret.h>

#include <cstdlib>

namespace tessaran::platform::gtk {
namespace {

// The schema borrows the characters of name, so the string must outlive the returned value; both
// callers pass their own parameter, which does.
SecretSchema schema_for(const std::string& name) {
  SecretSchema schema{};
  schema.name = name.c_str();
  schema.flags = SECRET_SCHEMA_NONE;
  schema.attributes[0] = {"item", SECRET_SCHEMA_ATTRIBUTE_STRING};
  // The null name ends the attribute list.
  schema.attributes[1] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
  return schema;
}

Result<void> need_session_bus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr || *address == '\0') return fail("no D-Bus session bus");
  return {};
}

// Takes ownership of error and frees it, so callers must not touch it afterwards.
std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "unknown Secret Service error";
  if (error) g_error_free(error);
  return text;
}

}  // namespace

Result<std::optional<std::string>> secret_service_lookup(const std::string& schema_name, const std::string& item) {
  if (auto bus = need_session_bus(); !bus) return fail(bus.error());
  const SecretSchema schema = schema_for(schema_name);
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_sync(&schema, nullptr, &error, "item", item.c_str(), nullptr);
  if (error) return fail(take_error(error));
  if (secret == nullptr) return std::optional<std::string>{};
  std::string out(secret);
  // Clears the memory before releasing it, which g_free would not do.
  secret_password_free(secret);
  return std::optional<std::string>(std::move(out));
}

Result<void> secret_service_store(const std::string& schema_name, const std::string& item, const std::string& label,
                                  const std::string& secret) {
  if (auto bus = need_session_bus(); !bus) return fail(bus.error());
  const SecretSchema schema = schema_for(schema_name);
  GError* error = nullptr;
  const gboolean stored = secret_password_store_sync(&schema, SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                                     nullptr, &error, "item", item.c_str(), nullptr);
  if (error) return fail(take_error(error));
  if (!stored) return fail("the Secret Service did not store the secret");
  return {};
}

}  // namespace tessaran::platform::gtk
