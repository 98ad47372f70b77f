// The credential facility on Linux: the Secret Service (gnome-keyring and others) on the
// session bus, through libsecret.
#include "platform/secret_store.hpp"

#include <libsecret/secret.h>
#include <openssl/crypto.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/text.hpp"

namespace pictova::platform {
namespace {

// Generic entries: one attribute, the target name.
SecretSchema make_generic_credential_schema() {
  // Value initialisation zeroes the whole struct, and libsecret relies on that: it reads the
  // attribute list up to the first entry with a null name, here the one after "target".
  SecretSchema schema{};
  schema.name = "org.pictova.GenericCredential";
  // With no flags set, the schema name is matched as well as the attributes, so an entry with the
  // same target under another schema is not found. Changing the name would leave entries already
  // stored out of reach.
  schema.flags = SECRET_SCHEMA_NONE;
  schema.attributes[0] = {"target", SECRET_SCHEMA_ATTRIBUTE_STRING};
  return schema;
}
const SecretSchema kGenericCredentialSchema = make_generic_credential_schema();

// GLib keeps the pointer instead of copying the text, so the argument has to be a literal or
// otherwise live as long as the process. is_unavailable recognises refused prompts by this domain.
GQuark no_prompt_quark() { return g_quark_from_static_string("pictova-secret-store-no-prompt"); }

constexpr const char kNoPromptText[] = "The keyring is locked or missing and prompting is disabled";

// A SecretService whose prompts fail at once. The service asks for a prompt whenever a
// keyring must be unlocked or created; on a kiosk nobody is there to answer it, and with
// no display it would never be answered at all.
GVariant* refuse_prompt_sync(SecretService*, SecretPrompt*, GCancellable*, const GVariantType*, GError** error) {
  g_set_error_literal(error, no_prompt_quark(), 1, kNoPromptText);
  return nullptr;
}

void refuse_prompt_async(SecretService* self, SecretPrompt*, const GVariantType*, GCancellable* cancellable,
                         GAsyncReadyCallback callback, gpointer user_data) {
  GTask* task = g_task_new(self, cancellable, callback, user_data);
  // The task reports through the callback given to it, and refuse_prompt_finish then takes the
  // error out again. GLib holds its own reference until the callback has run, so the unref that
  // follows only drops ours.
  g_task_return_new_error(task, no_prompt_quark(), 1, "%s", kNoPromptText);
  g_object_unref(task);
}

GVariant* refuse_prompt_finish(SecretService*, GAsyncResult* result, GError** error) {
  return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), error));
}

// Runs when GObject first sets up the class. The blocking and the asynchronous slots are both
// replaced, so neither way of asking for a prompt can reach the parent's implementation.
void no_prompt_class_init(gpointer klass, gpointer) {
  auto* service_class = static_cast<SecretServiceClass*>(klass);
  service_class->prompt_sync = refuse_prompt_sync;
  service_class->prompt_async = refuse_prompt_async;
  service_class->prompt_finish = refuse_prompt_finish;
}

GType no_prompt_service_type() {
  // A GType name can be registered only once per process; the static initialiser ensures that even
  // when several threads or stores get here first together.
  static const GType type = [] {
    GTypeInfo info{};
    info.class_size = sizeof(SecretServiceClass);
    info.class_init = no_prompt_class_init;
    // The subclass adds no fields, so the parent's class and instance sizes are used as they are.
    info.instance_size = sizeof(SecretService);
    return g_type_register_static(SECRET_TYPE_SERVICE, "PictovaNoPromptSecretService", &info, GTypeFlags{});
  }();
  return type;
}

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct HashTableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};

// The table frees its keys and values with g_free, which is why even the literal key is
// duplicated.
std::unique_ptr<GHashTable, HashTableUnref> attributes_for(const std::string& target) {
  GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  g_hash_table_insert(table, g_strdup("target"), g_strdup(target.c_str()));
  return std::unique_ptr<GHashTable, HashTableUnref>(table);
}

// Separates "the facility cannot be used now" from other errors. A D-Bus error outside the listed
// codes, such as access denied, gives false and so ends up as kFailed, while any G_IO_ERROR counts
// as unavailable.
bool is_unavailable(const GError* error) {
  if (error->domain == no_prompt_quark()) return true;
  if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) return true;
  if (error->domain == G_DBUS_ERROR) {
    switch (error->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_FAILED:
        return true;
      default:
        return false;
    }
  }
  // No bus to talk to at all.
  return error->domain == G_IO_ERROR;
}

SecretStoreError from_gerror(const GError* error) {
  return SecretStoreError{is_unavailable(error) ? SecretStoreFailure::kUnavailable : SecretStoreFailure::kFailed,
                          error->message ? error->message : "Secret Service error"};
}

SecretStoreError not_found() { return {SecretStoreFailure::kNotFound, "No such entry"}; }

class SecretServiceStore final : public SecretStore {
 public:
  ~SecretServiceStore() override {
    if (service_) g_object_unref(service_);
  }

  std::expected<std::string, SecretStoreError> get_password(std::string_view target) override {
    std::lock_guard lock(mutex_);
    if (auto opened = open(); !opened) return std::unexpected(opened.error());
    auto attributes = attributes_for(std::string(target));
    GError* raw = nullptr;
    SecretValue* value = secret_service_lookup_sync(service_, &kGenericCredentialSchema, attributes.get(), nullptr, &raw);
    // Takes ownership before the first return, so the error is freed on every path.
    ErrorPtr error(raw);
    if (error) return std::unexpected(from_gerror(error.get()));
    // A null value with no error means that nothing matched. The error has to be tested first,
    // because a failed lookup gives null too.
    if (!value) return std::unexpected(not_found());
    gsize size = 0;
    const gchar* bytes = secret_value_get(value, &size);
    // The explicit length keeps zero bytes inside the secret. The copy is made before the unref,
    // since the bytes belong to the value.
    std::string password(bytes ? bytes : "", bytes ? size : 0);
    secret_value_unref(value);
    if (!core::is_valid_utf8(password)) {
      // The string's destructor does not clear its memory, so the rejected secret is wiped by
      // hand.
      OPENSSL_cleanse(password.data(), password.size());
      return std::unexpected(SecretStoreError{SecretStoreFailure::kFailed, "The stored secret is not text"});
    }
    return password;
  }

  std::expected<void, SecretStoreError> set_password(std::string_view target, std::string_view password) override {
    std::lock_guard lock(mutex_);
    if (auto opened = open(); !opened) return std::unexpected(opened.error());
    // The target serves twice: as the attribute that lookups match and as the label that keyring
    // tools show. Storing under an existing target updates that entry.
    const std::string name(target);
    auto attributes = attributes_for(name);
    // libsecret keeps its copy in its own wiped memory.
    SecretValue* value = secret_value_new(password.data(), static_cast<gssize>(password.size()), "text/plain");
    GError* raw = nullptr;
    const gboolean stored = secret_service_store_sync(service_, &kGenericCredentialSchema, attributes.get(),
                                                      SECRET_COLLECTION_DEFAULT, name.c_str(), value, nullptr, &raw);
    secret_value_unref(value);
    ErrorPtr error(raw);
    if (error) return std::unexpected(from_gerror(error.get()));
    if (!stored) return std::unexpected(SecretStoreError{SecretStoreFailure::kFailed, "The secret was not stored"});
    return {};
  }

  std::expected<void, SecretStoreError> delete_password(std::string_view target) override {
    std::lock_guard lock(mutex_);
    if (auto opened = open(); !opened) return std::unexpected(opened.error());
    auto attributes = attributes_for(std::string(target));
    GError* raw = nullptr;
    const gboolean removed = secret_service_clear_sync(service_, &kGenericCredentialSchema, attributes.get(), nullptr, &raw);
    ErrorPtr error(raw);
    if (error) return std::unexpected(from_gerror(error.get()));
    // Nothing was removed and no error was raised, so there was no matching entry.
    if (!removed) return std::unexpected(not_found());
    return {};
  }

 private:
  // Called with the mutex held. The first call connects; its failure is kept.
  std::expected<void, SecretStoreError> open() {
    // There are three states: connected, failed before, and not tried yet. Only the last one goes
    // on to the bus.
    if (service_) return {};
    if (open_failure_) return std::unexpected(*open_failure_);
    GError* raw = nullptr;
    // Opening with the subclass type is what puts the refusing prompt functions in force for every
    // later call on this service.
    service_ = secret_service_open_sync(no_prompt_service_type(), nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
    ErrorPtr error(raw);
    if (!service_) {
      // Any failure to connect is reported as kUnavailable, without going through from_gerror.
      SecretStoreError failure{SecretStoreFailure::kUnavailable,
                               error && error->message ? error->message : "Secret Service unavailable"};
      open_failure_ = failure;
      return std::unexpected(std::move(failure));
    }
    return {};
  }

  std::mutex mutex_;  // libsecret's blocking calls run one at a time
  SecretService* service_ = nullptr;
  std::optional<SecretStoreError> open_failure_;
};

}  // namespace

// Does not touch the bus; each call makes a separate store with its own connection and its own
// remembered failure.
std::shared_ptr<SecretStore> open_secret_service_store() { return std::make_shared<SecretServiceStore>(); }

}  // namespace pictova::platform
