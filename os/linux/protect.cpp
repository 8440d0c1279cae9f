// Account files are sealed with AES-256-GCM under a per-user key kept in the
// desktop's Secret Service. Without a Secret Service the files stay plain and
// rely on mode 0600 alone; the caller logs which protection is in force.
#include "os/protect.h"

#include <libsecret/secret.h>
#include <openssl/evp.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "app/textutil.h"
#include "os/random.h"

namespace orb {

namespace {

const char* kSealPrefix = "ORBSEAL1:";

const SecretSchema kSchema = {"org.orbelline.AccountKey",
                              SECRET_SCHEMA_NONE,
                              {{"app", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                              0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// Asks the Secret Service for the key, making one on first use.
std::optional<std::string> fetchKey() {
  GError* err = nullptr;
  gchar* stored = secret_password_lookup_sync(&kSchema, nullptr, &err, "app", "Orbelline", nullptr);
  if (err) {
    g_error_free(err);
    return std::nullopt;
  }
  std::string key;
  if (stored) {
    bool ok = base64Decode(stored, key) && key.size() == 32;
    secret_password_free(stored);
    return ok ? std::optional<std::string>(key) : std::nullopt;
  }
  if (!osRandomBytes(32, key)) return std::nullopt;
  std::string text = base64Encode(key);
  gboolean ok = secret_password_store_sync(&kSchema, SECRET_COLLECTION_DEFAULT, "Orbelline account key",
                                           text.c_str(), nullptr, &err, "app", "Orbelline", nullptr);
  if (err) g_error_free(err);
  return ok ? std::optional<std::string>(key) : std::nullopt;
}

// The key for this run, asked for once. A store that does not answer within a
// few seconds counts as absent, so sign-in never hangs on it.
const std::optional<std::string>& userKey() {
  static const std::optional<std::string> key = []() -> std::optional<std::string> {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!bus || !*bus) return std::nullopt;
    struct Shared {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
      std::optional<std::string> key;
    };
    auto sh = std::make_shared<Shared>();
    std::thread([sh] {
      auto k = fetchKey();
      std::lock_guard<std::mutex> lock(sh->mu);
      sh->key = k;
      sh->done = true;
      sh->cv.notify_all();
    }).detach();
    std::unique_lock<std::mutex> lock(sh->mu);
    if (!sh->cv.wait_for(lock, std::chrono::seconds(3), [&] { return sh->done; })) return std::nullopt;
    return sh->key;
  }();
  return key;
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
  const auto& key = userKey();
  std::string nonce;
  if (!key || !osRandomBytes(12, nonce)) return std::string(plain);
  std::string ct, tag;
  if (!aesGcm(true, *key, nonce, plain, ct, tag)) return std::string(plain);
  return kSealPrefix + base64Encode(nonce + ct + tag);
}

bool unprotectForUser(std::string_view stored, std::string& plain) {
  if (!isProtected(stored)) {
    plain.assign(stored);
    return true;
  }
  const auto& key = userKey();
  std::string raw;
  if (!key || !base64Decode(trim(stored.substr(std::string_view(kSealPrefix).size())), raw) || raw.size() < 28)
    return false;
  std::string nonce = raw.substr(0, 12), tag = raw.substr(raw.size() - 16);
  std::string_view ct = std::string_view(raw).substr(12, raw.size() - 28);
  return aesGcm(false, *key, nonce, ct, plain, tag);
}

void warmUserProtection() {
  std::thread([] { userKey(); }).detach();
}

std::string protectionKind() {
  return userKey() ? "secret-service (AES-256-GCM, per-user key)" : "file-mode-only (0600; no Secret Service answered)";
}

}  // namespace orb
