// Arbitrary bytes as the namespace index document: JSON text is stored as the
// document, anything else as a blob in its place. The namespace is then read
// with and without a filter and written once: an error or a tree, never a
// crash or a hang.
#include <cstddef>
#include <cstdint>
#include <string>

#include "json/collections.h"
#include "json/decode.h"
#include "storage/commitlog/mocks/mock_registry.h"
#include "storage/namespace2/fs/filter.h"
#include "storage/namespace2/namespace2.h"
#include "types/types.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarqo;
  std::string text(reinterpret_cast<const char*>(data), size);
  auto registry = commitlog::mocks::NewMockRegistry();
  auto tree = json::NewCollections();
  if (auto doc = json::DecodeText(text); doc.ok()) {
    tree->WriteJSON("index.v1", *doc);
  } else {
    tree->WriteBlob("index.v1", json::NewBlob(text));
  }
  registry->Append(Context(), "t", "sys/catalog", -1, std::nullopt, tree->Prepare(Time()), Time(), {});

  Context ctx = WithTenant(Context(), "t");
  auto provider = namespace2::NewNamespaceProvider(registry);
  auto ns = provider->Open(ctx);
  if (!ns.ok()) return 0;
  (void)(*ns)->Read(ctx, nullptr);
  (void)(*ns)->Read(ctx, fs::FilterToPaths({fs::NewPath("a/b"), fs::NewPath("policies")}));
  (void)(*ns)->Write(ctx, fs::BuildFileTree({{"a/b", std::string("x")}, {"c", fs::DeleteFile()}}), "fuzz");
  return 0;
}
