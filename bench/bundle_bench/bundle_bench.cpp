// The bundle writer and the data registry on a generated 20 MB document:
//  (a) the document written as a full bundle (Plain and BJson), beside the
//      same member bytes written through libarchive's tar and gzip directly,
//      with no digest and no counting (goal: the writer within 1.15x);
//  (b) the registry's delta bundle after 1% of the document changed, beside
//      its full bundle (goal: at least 20x smaller and 10x faster).
// Prints the median of a few runs of each and the ratios.
#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <benchmark/benchmark.h>

#include "../timing.h"

#include <cstdio>
#include <string>
#include <vector>

#include "bundle/bundle.h"
#include "json/snapshot.h"
#include "json/write_parallel.h"
#include "plugin/data_registry/data_registry.h"

namespace {

using namespace tarqo;
using bench::Measure;
using bench::Median;

// Keys are written with six digits, so a count above 1,000,000 would break their even width.
constexpr int kItems = 110000;

// About 200 bytes of JSON per item.
json::Object Item(int i, int version) {
  // The state is seeded from the index alone, so versions 1 and 2 of an item differ in the version
  // field and nowhere else. The braced lists below are evaluated left to right, which fixes the
  // order of the draws.
  uint64_t h = 1469598103934665603ull ^ static_cast<uint64_t>(i);
  auto next = [&] {
    h = h * 6364136223846793005ull + 1442695040888963407ull;
    // The high 31 bits are kept, as the low bits of a generator modulo 2^64 repeat after short
    // cycles.
    return h >> 33;
  };
  return json::NewObject({
      {"name", json::String("item-" + std::to_string(i))},
      {"namespace", json::String("ns-" + std::to_string(i % 37))},
      {"labels", json::NewObject({{"app", json::String("app-" + std::to_string(next() % 500))},
                                  {"tier", json::String(next() % 2 ? "web" : "db")}})},
      {"replicas", json::Float(static_cast<int64_t>(next() % 10))},
      {"ports", json::NewArraySlice({json::Float(static_cast<int64_t>(next() % 65536)),
                                     json::Float(static_cast<int64_t>(next() % 65536))})},
      {"version", json::Float(static_cast<int64_t>(version))},
      {"note", json::String("generated resource number " + std::to_string(next()))},
  });
}

// With 0 the items all carry version 1. With 100 the items 0, 100, 200 and so on carry version 2:
// 1,100 of 110,000, the 1% that the delta has to carry.
json::Json Document(int changeEvery) {
  std::vector<std::pair<std::string, json::File>> items;
  items.reserve(kItems);
  for (int i = 0; i < kItems; i++) {
    char key[16];
    std::snprintf(key, sizeof key, "k%06d", i);
    items.emplace_back(key, Item(i, changeEvery > 0 && i % changeEvery == 0 ? 2 : 1));
  }
  return json::NewObject(std::move(items));
}

// Counts the bytes and drops them, so no disk or memory for the output enters the timings.
class Discard : public Writer {
 public:
  Error Write(std::string_view data) override {
    bytes += data.size();
    return Error();
  }
  size_t bytes = 0;
};

// Does the same for the registry, which writes to an HTTP response; status and headers are
// ignored, so the byte count covers bodies alone.
class Response : public http::ResponseWriter {
 public:
  void SetHeader(std::string_view, std::string_view) override {}
  void WriteHeader(int) override {}
  Error Write(std::string_view data) override {
    bytes += data.size();
    return Error();
  }
  size_t bytes = 0;
};

// The members written through libarchive: restricted pax tar, gzip filter.
size_t Baseline(const std::vector<std::pair<std::string, std::string>>& members) {
  size_t out = 0;
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_gzip(a);
  // Zero turns blocking off, so compressed data goes to the callback as it comes and the total is
  // not padded to a block size.
  archive_write_set_bytes_per_block(a, 0);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* o, const void*, size_t n) -> la_ssize_t {
        *static_cast<size_t*>(o) += n;
        // Reports the whole piece as taken; libarchive treats zero or less as a failure.
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& [name, data] : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    // The tar header carries the size, so it has to be set before the header is written, and data
    // past it would be cut off.
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    archive_write_header(a, e);
    archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  }
  // Closing writes the end of the archive and the gzip trailer through the callback, so out is
  // complete only after it.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

}  // namespace

int main() {
  const json::Json doc = Document(0);
  // Made ahead of the timings, so basePlain and baseBinary measure tar and gzip alone;
  // baseWithText makes the text again inside its timing.
  const std::string text = doc.MarshalJSON();
  const std::string binary = *json::Marshal(doc);
  std::printf("document: %.1f MB of JSON, %.1f MB as snapshot\n", text.size() / 1e6, binary.size() / 1e6);

  const int runs = 5;
  std::vector<double> plain, bjson, basePlain, baseBinary, baseWithText;
  size_t plainBytes = 0, baseBytes = 0;
  // A round measures the cases one after another, so a slow spell of the machine is spread over
  // them instead of hitting one.
  for (int run = 0; run < runs; run++) {
    plain.push_back(Measure([&] {
      // The bundle is built anew in the timed part, so setting the content counts toward the
      // writer.
      bundle::Bundle b;
      (void)b.SetContent("sources/k8s", doc);
      Discard out;
      bundle::WriteResult r = b.WriteWithPolicyDigestTo(out, true, bundle::Kind::Plain);
      if (r.err) std::fprintf(stderr, "write: %s\n", r.err.Message().c_str());
      plainBytes = out.bytes;
    }));
    bjson.push_back(Measure([&] {
      bundle::Bundle b;
      (void)b.SetContent("sources/k8s", doc);
      Discard out;
      (void)b.WriteWithPolicyDigestTo(out, true, bundle::Kind::BJson);
    }));
    basePlain.push_back(Measure([&] {
      baseBytes = Baseline({{".manifest", R"({"roots":["sources/k8s"]})"}, {"sources/k8s/data.json", text}});
    }));
    baseWithText.push_back(Measure([&] {
      Baseline({{".manifest", R"({"roots":["sources/k8s"]})"}, {"sources/k8s/data.json", doc.MarshalJSON()}});
    }));
    baseBinary.push_back(
        Measure([&] { Baseline({{".manifest", R"({"roots":["sources/k8s"]})"}, {"sources/k8s/data.json", binary}}); }));
  }
  // What the writer does beyond the baseline: the document's text, and the digest.
  std::vector<double> serialise, serialiseParts, digest;
  for (int run = 0; run < runs; run++) {
    serialise.push_back(Measure([&] { benchmark::DoNotOptimize(doc.MarshalJSON()); }));
    serialiseParts.push_back(Measure([&] { benchmark::DoNotOptimize(json::MarshalJSONParallel(doc, 4)); }));
    digest.push_back(Measure([&] {
      unsigned char md[32];
      unsigned int len = 0;
      EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
      benchmark::DoNotOptimize(md);
    }));
  }
  std::printf("(a) full bundle, Plain: writer %.1f ms (%zu bytes), libarchive %.1f ms (%zu bytes): %.3fx\n",
              Median(plain), plainBytes, Median(basePlain), baseBytes, Median(plain) / Median(basePlain));
  std::printf("    full bundle, BJson: writer %.1f ms, libarchive %.1f ms: %.3fx\n", Median(bjson),
              Median(baseBinary), Median(bjson) / Median(baseBinary));
  std::printf("    the document's text alone %.1f ms (on 4 threads %.1f ms), its digest %.1f ms; libarchive with the "
              "text made first %.1f ms: writer %.3fx\n",
              Median(serialise), Median(serialiseParts), Median(digest), Median(baseWithText),
              Median(plain) / Median(baseWithText));

  data_registry::Datasource ds("sources/k8s");
  // The value returned for the first snapshot is kept, because the delta below is asked for
  // relative to it; it has to be taken before the second SetSnapshot.
  const std::string before = *ds.SetSnapshot(doc);
  (void)*ds.SetSnapshot(Document(100));  // 1% of the items changed
  std::vector<double> full, delta;
  size_t fullBytes = 0, deltaBytes = 0;
  for (int run = 0; run < runs; run++) {
    full.push_back(Measure([&] {
      Response w;
      ds.WriteBundleTo(Context(), "", w);
      fullBytes = w.bytes;
    }));
    delta.push_back(Measure([&] {
      Response w;
      // Naming the earlier snapshot gets the difference to the current one in place of the whole
      // document.
      ds.WriteBundleTo(Context(), before, w);
      deltaBytes = w.bytes;
    }));
  }
  std::printf("(b) registry: full bundle %.1f ms (%zu bytes), delta %.2f ms (%zu bytes): %.0fx smaller, %.0fx faster\n",
              Median(full), fullBytes, Median(delta), deltaBytes, double(fullBytes) / double(deltaBytes),
              Median(full) / Median(delta));
  return 0;
}
