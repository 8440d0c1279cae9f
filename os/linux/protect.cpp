// Account files are sealed with AES-256-GCM under a per-user key kept in the
// desktop's Secret Service. Until the store has answered (or without one) the
// files are written plain and rely on mode 0600 alone; the caller logs which
// protection is in force.
#include "os/protect.h"

#include <libsecret/secret.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "os/random.h"
#include "util/textutil.h"

namespace orb {

namespace {

const char* kSealPrefix = "ORBSEAL1:";

const SecretSchema kSchema = {"org.orbelline.AccountKey",
                              SECRET_SCHEMA_NONE,
                              {{"app", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                              0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// One look at the store. The store answering that it holds no key is the only
// case in which a key is made; a store that fails, or holds the key locked,
// leaves the key pending.
enum class Ask { key, unanswered, locked };

bool makeKey(SecretService* svc, GHashTable* attrs, GCancellable* cancel, std::string& key) {
  if (!osRandomBytes(32, key)) return false;
  std::string text = base64Encode(key);
  SecretValue* value = secret_value_new(text.c_str(), -1, "text/plain");
  GError* err = nullptr;
  bool ok = secret_service_store_sync(svc, &kSchema, attrs, SECRET_COLLECTION_DEFAULT, "Orbelline account key",
                                      value, cancel, &err);
  if (err) g_error_free(err);
  secret_value_unref(value);
  return ok;
}

Ask askStore(bool mayPrompt, GCancellable* cancel, std::string& key) {
  GError* err = nullptr;
  SecretService* svc = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancel, &err);
  if (!svc) {
    if (err) g_error_free(err);
    return Ask::unanswered;
  }
  GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attrs, const_cast<char*>("app"), const_cast<char*>("Orbelline"));
  // ALL: locked items are listed too, so a locked key is told from no key.
  // UNLOCK asks the desktop to unlock (it prompts the user).
  auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS |
                                              (mayPrompt ? SECRET_SEARCH_UNLOCK : 0));
  GList* items = secret_service_search_sync(svc, &kSchema, attrs, flags, cancel, &err);
  Ask out = Ask::unanswered;
  if (err) {
    g_error_free(err);
  } else {
    bool opened = false;  // some item gave its secret
    for (GList* l = items; l && out != Ask::key; l = l->next) {
      SecretValue* v = secret_item_get_secret(static_cast<SecretItem*>(l->data));
      if (!v) continue;
      opened = true;
      gsize len = 0;
      const gchar* text = secret_value_get(v, &len);
      if (base64Decode(std::string_view(text, len), key) && key.size() == 32) out = Ask::key;
      secret_value_unref(v);
    }
    // No key stored, or only a damaged one (which opens nothing): a new key.
    // Items that stayed locked are the user's key out of reach for now.
    if (out != Ask::key) {
      if (!items || opened)
        out = makeKey(svc, attrs, cancel, key) ? Ask::key : Ask::unanswered;
      else
        out = Ask::locked;
    }
  }
  g_list_free_full(items, g_object_unref);
  g_hash_table_unref(attrs);
  g_object_unref(svc);
  if (out != Ask::key) key.clear();
  return out;
}

enum class KeyState { pending, ready, noStore };

std::mutex keyMu;  // guards everything below
std::condition_variable keyCv;
KeyState keyState = KeyState::pending;
bool keyDecided = false;  // keyState was set from the environment or the store
std::string userKeyValue;
std::thread keyThread;
bool keyStop = false;
GCancellable* keyCancel = nullptr;

void keyLoop(GCancellable* cancel) {
  // A prompt the user turned down is not put up again: the key is then picked
  // up once the keyring is unlocked some other way.
  bool mayPrompt = true;
  auto pause = std::chrono::milliseconds(500);
  for (;;) {
    std::string key;
    Ask a = askStore(mayPrompt, cancel, key);
    std::unique_lock<std::mutex> l(keyMu);
    if (a == Ask::key) {
      userKeyValue = key;
      keyState = KeyState::ready;
      keyCv.notify_all();
      return;
    }
    if (a == Ask::locked) mayPrompt = false;
    if (keyCv.wait_for(l, pause, [] { return keyStop; })) return;
    pause = std::min(pause * 2, std::chrono::milliseconds(8000));
  }
}

// Starts the background asking once; the caller holds keyMu.
void startLocked() {
  if (keyDecided || keyThread.joinable() || keyStop) return;
  keyDecided = true;
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!bus || !*bus) {
    keyState = KeyState::noStore;
    return;
  }
  keyCancel = g_cancellable_new();
  keyThread = std::thread(keyLoop, keyCancel);
}

// The key when at hand; starts asking for it otherwise.
std::optional<std::string> currentKey(KeyState* state = nullptr) {
  std::lock_guard<std::mutex> l(keyMu);
  startLocked();
  if (state) *state = keyState;
  if (keyState == KeyState::ready) return userKeyValue;
  return std::nullopt;
}

bool aesGcm(bool encrypt, const std::string& key, const std::string& nonce, std::string_view in, std::string& out,
            std::string& tag) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return false;
  bool ok = false;
  int len = 0, fin = 0;
  out.assign(in.size() + 16, '\0');
  auto* k = reinterpret_cast<const unsigned char*>(key.data());
  auto* n = reinterpret_cast<const unsigned char*>(nonce.data());
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  auto* i = reinterpret_cast<const unsigned char*>(in.data());
  if (encrypt) {
    ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, k, n) == 1 &&
         EVP_EncryptUpdate(ctx, o, &len, i, static_cast<int>(in.size())) == 1 &&
         EVP_EncryptFinal_ex(ctx, o + len, &fin) == 1;
    if (ok) {
      tag.assign(16, '\0');
      ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data()) == 1;
    }
  } else {
    ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, k, n) == 1 &&
         EVP_DecryptUpdate(ctx, o, &len, i, static_cast<int>(in.size())) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
         EVP_DecryptFinal_ex(ctx, o + len, &fin) == 1;
  }
  EVP_CIPHER_CTX_free(ctx);
  if (ok) out.resize(static_cast<size_t>(len + fin));
  return ok;
}

}  // namespace

bool isProtected(std::string_view stored) { return startsWith(stored, kSealPrefix); }

std::string protectForUser(std::string_view plain) {
  auto key = currentKey();
  std::string nonce;
  if (!key || !osRandomBytes(12, nonce)) return std::string(plain);
  std::string ct, tag;
  if (!aesGcm(true, *key, nonce, plain, ct, tag)) return std::string(plain);
  return kSealPrefix + base64Encode(nonce + ct + tag);
}

Unsealed unprotectForUser(std::string_view stored, std::string& plain) {
  plain.clear();
  if (!isProtected(stored)) {
    plain.assign(stored);
    return Unsealed::ok;
  }
  // Also without a session bus, where no store can answer in this run: the
  // content stays unopened all the same, never read as empty.
  auto key = currentKey();
  if (!key) return Unsealed::notReady;
  std::string raw;
  if (!base64Decode(trim(stored.substr(std::string_view(kSealPrefix).size())), raw) || raw.size() < 28)
    return Unsealed::failed;
  std::string nonce = raw.substr(0, 12), tag = raw.substr(raw.size() - 16);
  std::string_view ct = std::string_view(raw).substr(12, raw.size() - 28);
  if (aesGcm(false, *key, nonce, ct, plain, tag)) return Unsealed::ok;
  plain.clear();
  return Unsealed::failed;
}

void warmUserProtection() { currentKey(); }

bool userProtectionSettled() {
  KeyState state;
  currentKey(&state);
  return state != KeyState::pending;
}

void stopUserProtection() {
  std::thread t;
  {
    std::lock_guard<std::mutex> l(keyMu);
    keyStop = true;
    if (keyCancel) g_cancellable_cancel(keyCancel);
    keyCv.notify_all();
    t = std::move(keyThread);
  }
  if (t.joinable()) t.join();
}

namespace {
// The last stop for a run that ends without cleanupOnExit: a thread still
// joinable when the process ends would abort it.
struct KeyThreadGuard {
  ~KeyThreadGuard() { stopUserProtection(); }
} keyThreadGuard;
}  // namespace

std::string protectionKind() {
  KeyState state;
  currentKey(&state);
  switch (state) {
    case KeyState::ready:
      return "secret-service (AES-256-GCM, per-user key)";
    case KeyState::noStore:
      return "file-mode-only (0600; no session bus for a Secret Service)";
    default:
      return "file-mode-only (0600) until the Secret Service answers";
  }
}

void resetUserProtectionForTest() {
  stopUserProtection();
  std::lock_guard<std::mutex> l(keyMu);
  if (keyCancel) g_object_unref(keyCancel);
  keyCancel = nullptr;
  keyStop = false;
  keyDecided = false;
  keyState = KeyState::pending;
  userKeyValue.clear();
  // The next look opens a new connection to the store, as a new run would.
  secret_service_disconnect();
}

}  // namespace orb
