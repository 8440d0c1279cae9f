// The update manifest and its signature file: the reader, the release choice
// over what it read, and the signature text and check.
#include "fuzz/support.h"
#include "update/download.h"
#include "update/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orb;
  std::string text = fuzz::text(data, size);

  if (std::optional<verInfo> v = parseVerInfo(text)) {
    FUZZ_CHECK(fuzz::parses(text));
    for (const char* choice : {"1", "0", ""}) {
      verInfo r = pickUpdate("1.11.39.55", choice, *v);
      FUZZ_CHECK(!r.Beta);
      // The beta is chosen only when it is above stable.
      if (r.Version != v->Version) FUZZ_CHECK(v->Beta && r.Version == v->Beta->Version && isNewer(r.Version, v->Version));
      betaTag(r, *v);
    }
    FUZZ_CHECK(!isNewer(v->Version, v->Version));
    if (v->Beta) {
      FUZZ_CHECK(!(isNewer(v->Version, v->Beta->Version) && isNewer(v->Beta->Version, v->Version)));
      FUZZ_CHECK(!v->Beta->Beta);
    }
    std::string path = installerPath(*v);
    FUZZ_CHECK(!path.empty() && path[0] == '/');
    validateInstallerManifest(v->Size, v->SHA256);
  }

  // The same bytes as a signature file, and as the signed manifest.
  std::optional<std::string> sig = parseSignatureText(text);
  if (sig) FUZZ_CHECK(sig->size() == 64);
  static const std::string key(32, '\x42');
  FUZZ_CHECK(!verifyManifestSignature(text, sig ? *sig : std::string(64, '\0'), {}));
  verifyManifestSignature(text, sig ? *sig : text.substr(0, 64), {key});
  return 0;
}
