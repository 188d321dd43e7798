/*
 * Checks how queued events are grouped into batches and posted to the Heap tracking endpoint,
 * using a fake HTTP service that records each request. Most tests go through an Uploader: events
 * enter the queue on the test's thread, pollUpload takes them out on a second one, and Batches
 * decodes what the fake received. Finish has to run before requests or logs are inspected, because
 * until the join the second thread may still be uploading. The upload test calls uploadEvents
 * directly, without queue or thread, and the last test covers Start and its configured endpoint.
 */
#include "services/gateway/heap/heap.h"

#include <gtest/gtest.h>

#include <thread>

#include "fakes/service.h"
#include "config/config.h"
#include "json/decode.h"
#include "json/value.h"
#include "log/testing/capture.h"

namespace tarqo::heap {
namespace {

// The instance name comes first and the app id second. Both are strings, so swapping them compiles
// and would only show up in the grouping or in the posted app_id.
HeapEvent Event(std::string instance, std::string appID, std::string name = "login") {
  HeapEvent e;
  e.Identity = "user-1";
  e.Event = std::move(name);
  e.Timestamp = "2024-05-01T10:00:00Z";
  e.HeapInstanceID = std::move(appID);
  e.HeapInstanceName = std::move(instance);
  e.Properties = {"acme", "/v1/systems", 200};
  return e;
}

// An uploader against the fake service, its task on a thread of the test.
struct Uploader {
  explicit Uploader(const fakes::FakeService& fake, size_t batchSize = BatchSize)
      : storage(*nethttp::ParseURL(fake.URL() + "/api/track"), QueueCapacity, batchSize),
        task([this] { storage.pollUpload(Background()); }) {}
  // Closes the queue and waits for the task: afterwards every upload is done.
  void Finish() {
    // The close comes before the join because it is what lets pollUpload return. A test that calls
    // Finish itself runs it again through the destructor, so a second Close must be harmless, and
    // joinable() skips the second join.
    storage.Close();
    if (task.joinable()) task.join();
  }
  ~Uploader() { Finish(); }
  // Declared before the task, since members are initialized in declaration order: the thread may
  // call pollUpload as soon as it starts, and storage must be complete by then.
  HeapStorage storage;
  std::thread task;
};

// The app id and the event names of each uploaded batch.
std::vector<std::pair<std::string, std::vector<std::string>>> Batches(const fakes::FakeService& fake) {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (const auto& r : fake.RequestsTo("POST", "/api/track")) {
    auto doc = json::DecodeText(r.body);
    EXPECT_TRUE(doc.ok()) << r.body;
    // A body that does not decode has already failed the test above; skipping it keeps the lines
    // below from dereferencing an error.
    if (!doc.ok()) continue;
    std::vector<std::string> names;
    json::Array events = doc->Extract("/events")->AsArray();
    for (int64_t i = 0; i < events.Len(); i++) names.emplace_back(events.Value(i).Extract("/event")->Text());
    out.emplace_back(std::string(doc->Extract("/app_id")->Text()), std::move(names));
  }
  return out;
}

// Reaching the batch size does not send anything; the next event does. With 300 events queued
// nothing is posted, and event 301 triggers the upload of the 300 before it.
TEST(HeapStorage, TheEventAfterAFullBatchSendsItWithItsOwnAppID) {
  fakes::FakeService fake;
  fake.On("POST", "/api/track", fakes::Reply(200, "ok"));
  {
    Uploader u(fake);
    for (int i = 0; i < 300; i++) ASSERT_TRUE(u.storage.Enqueue(Event("staging", "app-1")));
    u.Finish();
  }
  // A full batch alone is never sent.
  EXPECT_TRUE(fake.Requests().empty());

  // A fresh uploader on the same fake. The first round posted nothing, so the single batch
  // expected below can only come from this one.
  Uploader u(fake);
  for (int i = 0; i < 300; i++) ASSERT_TRUE(u.storage.Enqueue(Event("staging", "app-1")));
  ASSERT_TRUE(u.storage.Enqueue(Event("staging", "app-2", "last")));
  u.Finish();
  auto batches = Batches(fake);
  ASSERT_EQ(batches.size(), 1u);
  // The app id is taken from the event that triggered the upload, while that event, "last", is not
  // in the batch: it still holds 300 entries and ends with "login".
  EXPECT_EQ(batches[0].first, "app-2");
  EXPECT_EQ(batches[0].second.size(), 300u);
  EXPECT_EQ(batches[0].second.back(), "login");
}

TEST(HeapStorage, ProductionAndOtherEventsNeverShareABatch) {
  fakes::FakeService fake;
  fake.On("POST", "/api/track", fakes::Reply(200, "ok"));
  // With a batch size of 2, p1 and p2 fill one batch and d1 and d2 the other. Then d3 pushes out
  // {d1, d2} and p3 pushes out {p1, p2}, which is why dev arrives first. d3 and p3 themselves stay
  // unsent when the queue closes.
  Uploader u(fake, 2);
  for (auto [instance, name] : std::vector<std::pair<const char*, const char*>>{
           {"production", "p1"}, {"dev", "d1"}, {"production", "p2"}, {"dev", "d2"}, {"dev", "d3"},
           {"production", "p3"}}) {
    ASSERT_TRUE(u.storage.Enqueue(Event(instance, instance, name)));
  }
  u.Finish();
  auto batches = Batches(fake);
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0], (std::pair<std::string, std::vector<std::string>>{"dev", {"d1", "d2"}}));
  EXPECT_EQ(batches[1], (std::pair<std::string, std::vector<std::string>>{"production", {"p1", "p2"}}));
}

TEST(HeapStorage, UploadSendsTheReportAndTakesOnly200) {
  fakes::FakeService fake;
  // The replies are served in order, 200 to the first upload and 202 to the second.
  fake.On("POST", "/api/track", {fakes::Reply(200, "{\"ok\":1}"), fakes::Reply(202, "queued <later>")});
  HeapStorage storage(*nethttp::ParseURL(fake.URL() + "/api/track"));
  auto e = Event("production", "app-1");
  e.Event = "a<b&c";
  auto ok = storage.uploadEvents(Background(), {e}, "app-1");
  EXPECT_FALSE(ok.err);
  EXPECT_EQ(ok.body, "{\"ok\":1}");
  auto reqs = fake.RequestsTo("POST", "/api/track");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(reqs[0].body,
            "{\"app_id\":\"app-1\",\"events\":[{\"identity\":\"user-1\",\"event\":\"a\\u003cb\\u0026c\","
            "\"timestamp\":\"2024-05-01T10:00:00Z\",\"properties\":{\"tenant\":\"acme\",\"endpoint\":\"/v1/systems\","
            "\"status\":200}}]}\n");

  // Even a 2xx status other than 200 gives an error, yet the body is returned beside it.
  auto accepted = storage.uploadEvents(Background(), {e}, "app-1");
  EXPECT_EQ(accepted.body, "queued <later>");
  EXPECT_EQ(accepted.err.Message(),
            "unexpected status code after submitting data to heap analytics: 202 queued <later>");

  // An answer without end stops at the answer bound.
  fakes::FakeService endless;
  // Each piece is 64 KiB, so the 256 MiB bound is reached after 4096 of them.
  endless.On("POST", "/api/track", fakes::Reply::Streamed({std::string(size_t{1} << 16, '0'), -1}));
  auto flooded = HeapStorage(*nethttp::ParseURL(endless.URL() + "/api/track")).uploadEvents(Background(), {e}, "app-1");
  EXPECT_EQ(flooded.err.Message(),
            "could not decode response body from heap analytics: the answer is larger than 256 MiB, the most the tool "
            "reads of one answer");

  fakes::DroppingServer down;
  HeapStorage unreachable(*nethttp::ParseURL(down.URL() + "/api/track"));
  auto failed = unreachable.uploadEvents(Background(), {e}, "app-1");
  // Only the start of the message is compared, because the rest comes from the network failure and
  // can differ between systems.
  EXPECT_EQ(failed.err.Message().rfind("unexpected error submitting data to heap analytics: ", 0), 0u)
      << failed.err.Message();
}

TEST(HeapStorage, AFailedUploadIsLoggedAsAWarningWithTheBody) {
  fakes::FakeService fake;
  fake.On("POST", "/api/track", {fakes::Reply(202, "try later"), fakes::Reply(200, "fine")});
  // Created before the uploader, so it is in place when the thread first logs and is destroyed
  // after that thread has been joined.
  log::ScopedCapture capture(log::kInfo);
  // With a batch size of 1, b sends {a}, which gets the 202, and c sends {b}, which gets the 200;
  // c is left unsent. That makes exactly one warning and one success line.
  Uploader u(fake, 1);
  for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(u.storage.Enqueue(Event("dev", "app-1", name)));
  u.Finish();
  // The log lines are JSON, so the quotes around dev appear in them with a backslash, and the
  // pattern has to contain it too.
  auto warnings = capture->Matching("failed to upload \\\"dev\\\" heap events");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("\"level\":\"warn\""), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("202 try later"), std::string::npos) << warnings[0];
  auto infos = capture->Matching("successfully uploaded 1 dev events to heap at " + fake.URL() +
                                 "/api/track with response body fine");
  EXPECT_EQ(infos.size(), 1u);
}

TEST(Start, AMalformedEndpointSettingFails) {
  // The IPv6 host lacks its closing bracket, so the URL does not parse. This case runs before the
  // successful Start, while the storage is still null; the reset then brings back the default
  // endpoint.
  config::SetValue("/settings/heap_track_url", "http://[::1");
  EXPECT_TRUE(Start());
  EXPECT_EQ(Storage(), nullptr);
  config::ResetForTest();
  EXPECT_FALSE(Start());
  ASSERT_NE(Storage(), nullptr);
  EXPECT_EQ(Storage()->Endpoint().String(), DefaultEndpoint);
}

}  // namespace
}  // namespace tarqo::heap
