// The store's wire messages as the runtime sees them, and the client
// package's fixed values.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <functional>

#include "dstore/v1/dstore.pb.h"
#include "rpcstatus/status.h"
#include "services/web/dstore/dstore.h"
#include "services/web/internal/proto/gen/dstore/v1/file.h"

namespace tarqo::dstore {
namespace {

namespace pb = google::protobuf;

// Writes bytes as two-digit hex separated by spaces, so an encoding can be compared and read field
// by field.
std::string Hex(const std::string& bytes) {
  std::string out;
  // Room for a space, two digits and the terminating zero.
  char buf[4];
  for (unsigned char c : bytes) {
    std::snprintf(buf, sizeof buf, out.empty() ? "%02x" : " %02x", c);
    out += buf;
  }
  return out;
}

// Compares serialized bytes, since they fix field numbers and wire types that other programs
// depend on. A tag byte is the field number times 8 plus the wire type.
TEST(WireMessages, EncodeAsTheTablesSay) {
  ::dstore::v1::Value vector;
  vector.mutable_vector_value()->add_items(-1);
  // 12 is field 2 with a length, 03 that length, 0a field 1 inside it, then one packed byte.
  EXPECT_EQ(Hex(vector.SerializeAsString()), "12 03 0a 01 01");  // sint64: -1 zigzags to 1
  // Reading the other member of a oneof gives its default and does not change which one is set.
  EXPECT_EQ(vector.blob_value(), "");
  EXPECT_EQ(vector.value_case(), ::dstore::v1::Value::kVectorValue);
  EXPECT_EQ(::dstore::v1::Value().SerializeAsString(), "");

  ::dstore::v1::PutResponse put;
  put.set_version(1);
  // Tag 09 is field 1 as a fixed 64-bit number, so the value takes eight bytes, lowest first,
  // however small it is.
  EXPECT_EQ(Hex(put.SerializeAsString()), "09 01 00 00 00 00 00 00 00");
  ::dstore::v1::ScheduleTaskRequest task;
  task.set_timestamp(-2);
  // The same layout for a signed field: -2 in two's complement begins with fe.
  EXPECT_EQ(Hex(task.SerializeAsString()), "09 fe ff ff ff ff ff ff ff");
  ::dstore::v1::GetOneResponse got;
  got.set_timestamp(1);
  EXPECT_EQ(Hex(got.SerializeAsString()), "20 01");  // a varint

  ::dstore::v1::TransferRequest transfer;
  transfer.mutable_object()->set_bucket("b");
  transfer.set_storage_version(3);
  ::dstore::v1::TransferRequest back;
  // The version lies outside the oneof, so setting it after the object does not clear the object.
  ASSERT_TRUE(back.ParseFromString(transfer.SerializeAsString()));
  EXPECT_EQ(back.type_case(), ::dstore::v1::TransferRequest::kObject);
  EXPECT_EQ(back.storage_version(), 3u);

  std::string json;
  ::dstore::v1::Value blob;
  blob.set_blob_value("hi");
  ASSERT_TRUE(pb::util::MessageToJsonString(blob, &json).ok());
  // Protobuf's own JSON names the member blobValue, whereas the client's Value type writes
  // blob_value; both use base64 for the bytes.
  EXPECT_EQ(json, R"({"blobValue":"aGk="})");
}

TEST(WireMessages, FileIsRegisteredWithItsMessagesAndService) {
  const pb::FileDescriptor* file = dstorev1::File();
  EXPECT_EQ(file->name(), "dstore/v1/dstore.proto");
  EXPECT_EQ(file->package(), "dstore.v1");
  EXPECT_EQ(file->dependency_count(), 0);
  EXPECT_EQ(file->enum_type_count(), 0);
  // Found by its full name in the generated pool, not through file, which shows that the
  // registration took place.
  const pb::Descriptor* value = pb::DescriptorPool::generated_pool()->FindMessageTypeByName("dstore.v1.Value");
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(value->index(), 0);
  EXPECT_EQ(value->nested_type(0)->full_name(), "dstore.v1.Value.Vector");

  int messages = 0;
  // Counts a message and, by calling itself, those nested in it. A std::function is needed because
  // a lambda held in auto cannot name itself.
  std::function<void(const pb::Descriptor*)> count = [&](const pb::Descriptor* d) {
    messages++;
    for (int i = 0; i < d->nested_type_count(); i++) count(d->nested_type(i));
  };
  for (int i = 0; i < file->message_type_count(); i++) count(file->message_type(i));
  EXPECT_EQ(file->message_type_count(), 24);
  // 24 top-level messages plus 21 nested ones.
  EXPECT_EQ(messages, 45);
  EXPECT_EQ(value->FindOneofByName("value")->field_count(), 2);
  EXPECT_EQ(file->FindMessageTypeByName("Condition")->FindOneofByName("condition")->field_count(), 9);
  EXPECT_EQ(file->FindMessageTypeByName("ScheduleTaskRequest")->FindOneofByName("action")->field_count(), 3);
  const pb::Descriptor* increment = file->FindMessageTypeByName("IncrementRequest");
  // Number 4 is unused and condition sits at 5; closing the gap would change the wire format.
  EXPECT_EQ(increment->FindFieldByNumber(4), nullptr);
  EXPECT_EQ(increment->FindFieldByNumber(5)->name(), "condition");

  ASSERT_EQ(file->service_count(), 1);
  const pb::ServiceDescriptor* service = file->service(0);
  EXPECT_EQ(service->full_name(), "dstore.v1.DStoreService");
  ASSERT_EQ(service->method_count(), 10);
  const pb::MethodDescriptor* receive = service->FindMethodByName("Receive");
  // The caller sends a stream and gets a single response.
  EXPECT_TRUE(receive->client_streaming());
  EXPECT_FALSE(receive->server_streaming());
  EXPECT_EQ(service->FindMethodByName("GetOneInternal")->output_type()->name(), "TransferRequest");
}

TEST(ClientValues, TaskNotFoundAndTheWebPath) {
  EXPECT_EQ(rpcstatus::CodeOf(ErrTaskNotFound()), rpcstatus::Code::NotFound);
  EXPECT_EQ(static_cast<int>(rpcstatus::CodeOf(ErrTaskNotFound())), 5);
  EXPECT_EQ(ErrTaskNotFound().Message(), "rpc error: code = NotFound desc = task not found");
  // An error without an RPC status maps to Unknown, so NotFound above comes from the error itself.
  EXPECT_EQ(rpcstatus::CodeOf(Error::New("plain")), rpcstatus::Code::Unknown);
  EXPECT_EQ(WebPath(), fs::NewPath("web"));
}

}  // namespace
}  // namespace tarqo::dstore
