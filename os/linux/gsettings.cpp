#include "os/linux/gsettings.h"

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace orb {

namespace {

// GSettings lives on one thread of its own that keeps its main context
// turning: the key-file store learns of outside changes through file monitors,
// which report only where a context is iterated, and the headless client has
// no main loop of its own.
struct Worker {
  GMainContext* ctx = nullptr;
  std::map<std::string, GSettings*> settings;  // touched on the worker thread only
};

Worker& worker() {
  static Worker* w = [] {
    auto* made = new Worker;  // lives as long as the process
    made->ctx = g_main_context_new();
    std::thread([made] {
      g_main_context_push_thread_default(made->ctx);
      GMainLoop* loop = g_main_loop_new(made->ctx, FALSE);
      g_main_loop_run(loop);
    }).detach();
    return made;
  }();
  return *w;
}

struct Job {
  std::function<void()> fn;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

// Runs fn on the worker; false when it did not finish within the limit (the
// job still runs later and its result is dropped).
bool onWorker(std::function<void()> fn, std::chrono::milliseconds limit) {
  auto job = std::make_shared<Job>();
  job->fn = std::move(fn);
  auto* hold = new std::shared_ptr<Job>(job);
  g_main_context_invoke_full(
      worker().ctx, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto& j = *static_cast<std::shared_ptr<Job>*>(data);
        j->fn();
        std::lock_guard<std::mutex> l(j->mu);
        j->done = true;
        j->cv.notify_all();
        return G_SOURCE_REMOVE;
      },
      hold, [](gpointer data) { delete static_cast<std::shared_ptr<Job>*>(data); });
  std::unique_lock<std::mutex> l(job->mu);
  return job->cv.wait_for(l, limit, [&] { return job->done; });
}

constexpr std::chrono::seconds kLimit{5};

// The settings object for a schema that has the key, or nullptr with err set.
GSettings* settingsFor(const std::string& schema, const std::string& key, std::string& err) {
  // Without a store that persists, a write would only pretend to work.
  GSettingsBackend* backend = g_settings_backend_get_default();
  const char* kind = G_OBJECT_TYPE_NAME(backend);
  bool persists = std::strcmp(kind, "GMemorySettingsBackend") != 0 && std::strcmp(kind, "GNullSettingsBackend") != 0;
  g_object_unref(backend);
  if (!persists) {
    err = "gsettings: no settings store (" + std::string(kind) + ")";
    return nullptr;
  }
  Worker& w = worker();
  auto it = w.settings.find(schema);
  if (it == w.settings.end()) {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    GSettingsSchema* s = source ? g_settings_schema_source_lookup(source, schema.c_str(), TRUE) : nullptr;
    if (!s) {
      err = "gsettings: no schema " + schema;
      return nullptr;
    }
    GSettings* made = g_settings_new_full(s, nullptr, nullptr);
    g_settings_schema_unref(s);
    it = w.settings.emplace(schema, made).first;
  }
  GSettingsSchema* s = nullptr;
  g_object_get(it->second, "settings-schema", &s, nullptr);
  bool has = s && g_settings_schema_has_key(s, key.c_str());
  if (s) g_settings_schema_unref(s);
  if (!has) {
    err = "gsettings: no key " + key + " in " + schema;
    return nullptr;
  }
  return it->second;
}

std::string printed(GVariant* v) {
  gchar* text = g_variant_print(v, FALSE);
  std::string out = text;
  g_free(text);
  return out;
}

bool getNow(const std::string& schema, const std::string& key, std::string& value, std::string& err) {
  GSettings* s = settingsFor(schema, key, err);
  if (!s) return false;
  GVariant* v = g_settings_get_value(s, key.c_str());
  value = printed(v);
  g_variant_unref(v);
  return true;
}

Error setNow(const std::string& schema, const std::string& key, const std::string& text) {
  std::string err;
  GSettings* s = settingsFor(schema, key, err);
  if (!s) return err;
  GSettingsSchema* sch = nullptr;
  g_object_get(s, "settings-schema", &sch, nullptr);
  GSettingsSchemaKey* k = g_settings_schema_get_key(sch, key.c_str());
  g_settings_schema_unref(sch);
  GError* perr = nullptr;
  GVariant* v = g_variant_parse(g_settings_schema_key_get_value_type(k), text.c_str(), nullptr, nullptr, &perr);
  if (!v) {
    err = "gsettings: " + key + ": " + perr->message;
    g_error_free(perr);
    g_settings_schema_key_unref(k);
    return err;
  }
  g_variant_ref_sink(v);
  bool inRange = g_settings_schema_key_range_check(k, v);
  g_settings_schema_key_unref(k);
  if (!inRange) err = "gsettings: " + key + ": value out of range";
  else if (!g_settings_set_value(s, key.c_str(), v)) err = "gsettings: " + key + " is not writable";
  else {
    // The store may refuse a write after accepting it (dconf without its
    // service); what is read back after the sync is what really holds.
    g_settings_sync();
    GVariant* now = g_settings_get_value(s, key.c_str());
    if (!g_variant_equal(now, v)) err = "gsettings: " + key + " was not kept (" + printed(now) + ")";
    g_variant_unref(now);
  }
  g_variant_unref(v);
  return err;
}

}  // namespace

GSettingsAccess inProcessGSettings() {
  GSettingsAccess a;
  a.get = [](const std::string& schema, const std::string& key, std::string& value, std::string& err) {
    auto res = std::make_shared<std::tuple<bool, std::string, std::string>>(false, "", "");
    if (!onWorker([=] { std::get<0>(*res) = getNow(schema, key, std::get<1>(*res), std::get<2>(*res)); }, kLimit)) {
      err = "gsettings: no answer within 5 s";
      return false;
    }
    value = std::get<1>(*res);
    err = std::get<2>(*res);
    return std::get<0>(*res);
  };
  a.set = [](const std::string& schema, const std::string& key, const std::string& gvariant) -> Error {
    auto res = std::make_shared<Error>();
    if (!onWorker([=] { *res = setNow(schema, key, gvariant); }, kLimit)) return "gsettings: no answer within 5 s";
    return *res;
  };
  return a;
}

GSettingsAccess& gsettingsAccess() {
  static GSettingsAccess access = inProcessGSettings();
  return access;
}

}  // namespace orb
