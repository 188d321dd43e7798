/*
 * Builds, compares and serializes trees of timestamped resources, and works out the commit
 * operations that lead from one tree to another. Setting content or a timestamp goes through one
 * walk that creates nodes and names them by path; the diff later uses those names as operation
 * paths. The diff descends both trees together: new nodes or nodes of another type are created
 * whole, leaves are patched or replaced, and directories recurse. An empty content type marks a
 * directory throughout. JSON writing and reading are recursive too, but names are not written, so
 * a tree that was read back has no paths to diff with.
 */
#include "plugin/resource.h"

#include "json/decode.h"
#include "json/diff.h"
#include "json/pointer.h"
#include "json/record.h"
#include "json/write.h"
#include "nethttp/curl_transport.h"
#include "utils/sprintf.h"

namespace tarqo::plugin {

namespace {

// Blobs are compared by their bytes and everything else by its serialized text. The kinds are
// compared first, so a blob never equals a JSON string with the same characters.
bool SameContent(const json::File& a, const json::File& b) {
  if (a.kind() != b.kind()) return false;
  if (a.IsBlob()) return a.AsBlob().Value() == b.AsBlob().Value();
  return a.MarshalJSON() == b.MarshalJSON();
}

void AppendString(std::string& out, std::string_view s) { json::AppendQuoted(out, s, json::Escape::HTMLSafe); }

// Appends as it goes, so after an error the buffer holds half an object and the caller must
// discard it.
Error AppendResource(std::string& out, const Resource& r) {
  out += "{\"timestamp\":";
  AppendString(out, r.Timestamp.Format(Time::RFC3339Nano));
  out += ",\"content_type\":";
  AppendString(out, r.ContentType);
  if (r.Content) {
    out += ",\"content\":";
    if (r.Content.IsBlob()) {
      AppendString(out, nethttp::Base64Encode(r.Content.AsBlob().Value()));
    } else {
      TARQO_ASSIGN_OR_RETURN(std::string text, json::Encode(r.Content.AsJson()));
      out += text;
    }
  }
  if (!r.Resources.empty()) {
    out += ",\"resources\":{";
    bool first = true;
    // The map iterates in key order, so equal trees give their children in the same order however
    // they were built.
    for (const auto& [seg, child] : r.Resources) {
      if (!first) out += ',';
      first = false;
      AppendString(out, seg);
      out += ':';
      TARQO_RETURN_IF_ERROR(AppendResource(out, child));
    }
    out += '}';
  }
  out += '}';
  return Error();
}

// A null value, or a missing or null field, leaves the defaults in place; a field of the wrong
// type is an error. Fields with other names are ignored.
Error ReadResource(const json::Json& v, Resource& r) {
  if (v.IsNull()) return Error();
  if (!v.IsObject()) return Errorf("json: cannot unmarshal %s into Go value of type plugin.Resource", json::detail::JsonKindText(v));
  json::Object obj = v.AsObject();
  json::Json ts = obj.Value("timestamp");
  if (ts && !ts.IsNull()) {
    if (!ts.IsString()) return Errorf("json: cannot unmarshal %s into Go struct field Resource.timestamp of type time.Time", json::detail::JsonKindText(ts));
    TARQO_ASSIGN_OR_RETURN(r.Timestamp, Time::Parse(Time::RFC3339, ts.Text()));
  }
  // Read before the content, because the type decides whether the content is taken as JSON or
  // decoded from base64.
  json::Json ct = obj.Value("content_type");
  if (ct && !ct.IsNull()) {
    if (!ct.IsString()) return Errorf("json: cannot unmarshal %s into Go struct field Resource.content_type of type string", json::detail::JsonKindText(ct));
    r.ContentType = std::string(ct.Text());
  }
  json::Json content = obj.Value("content");
  if (content && !content.IsNull()) {
    if (r.ContentType == kContentTypeJSON) {
      r.Content = content;
    } else if (r.ContentType == kContentTypeBinary) {
      if (!content.IsString()) return Error::New("invalid binary content");
      TARQO_ASSIGN_OR_RETURN(std::string bytes, nethttp::Base64Decode(content.Text()));
      r.Content = json::NewBlob(std::move(bytes));
    }
  }
  json::Json children = obj.Value("resources");
  if (children && !children.IsNull()) {
    if (!children.IsObject()) return Errorf("json: cannot unmarshal %s into Go struct field Resource.resources of type map[string]*plugin.Resource", json::detail::JsonKindText(children));
    // The callback can only say whether to go on, so the child's error is carried out through this
    // variable and returned after the loop.
    Error err;
    children.AsObject().ForEach([&](std::string_view seg, const json::File& child) -> bool {
      err = ReadResource(child.AsJson(), r.Resources[std::string(seg)]);
      return !err;
    });
    TARQO_RETURN_IF_ERROR(err);
  }
  return Error();
}

// Emits a node before its children, so a directory exists by the time something is added inside
// it. The timestamp is always included, as there is no older one to keep. A node of an unknown
// content type adds nothing.
void Create(const Resource& node, std::vector<Op>& ops) {
  if (node.ContentType == kContentTypeJSON) {
    // The fields are given by position: operation, path, timestamp, document, patch, blob.
    ops.push_back(Op{"addj", node.Name(), node.Timestamp, node.Content.AsJson(), std::nullopt, std::nullopt});
  } else if (node.ContentType == kContentTypeBinary) {
    ops.push_back(Op{"addb", node.Name(), node.Timestamp, json::Json(), std::nullopt,
                     std::string(node.Content.AsBlob().Value())});
  } else if (node.ContentType.empty()) {
    ops.push_back(Op{"addd", node.Name(), node.Timestamp, json::Json(), std::nullopt, std::nullopt});
    for (const auto& [_, child] : node.Resources) Create(child, ops);
  }
}

// Appends the operations for one node and its subtree. With no older node, or one of another
// content type, the node is created whole, with no "remove" ahead of it.
Error DiffNode(const Resource& node, const Resource* older, std::vector<Op>& ops) {
  if (!older || node.ContentType != older->ContentType) {
    Create(node, ops);
    return Error();
  }
  if (node.ContentType == kContentTypeJSON) {
    TARQO_ASSIGN_OR_RETURN(std::vector<Op> patch, PrepareOpPatchJSON(node, older));
    ops.insert(ops.end(), patch.begin(), patch.end());
    return Error();
  }
  if (node.ContentType == kContentTypeBinary) {
    std::vector<Op> add = PrepareOpAddBinary(node, older);
    ops.insert(ops.end(), add.begin(), add.end());
    return Error();
  }
  // Past this point both nodes are directories, since their content types are equal and empty.
  if (!node.ContentType.empty()) return Error();
  // Removals come before anything that is added or patched. One operation at the top of a vanished
  // subtree stands for all of it.
  for (const auto& [seg, child] : older->Resources) {
    if (node.Resources.find(seg) == node.Resources.end()) {
      ops.push_back(Op{"remove", child.Name(), std::nullopt, json::Json(), std::nullopt, std::nullopt});
    }
  }
  for (const auto& [seg, child] : node.Resources) {
    auto it = older->Resources.find(seg);
    // The child's operations are collected apart so that the directory's own can go in front of
    // them, and only if there are any. A directory whose timestamp alone moved therefore yields
    // nothing.
    std::vector<Op> childOps;
    TARQO_RETURN_IF_ERROR(DiffNode(child, it == older->Resources.end() ? nullptr : &it->second, childOps));
    if (childOps.empty()) continue;
    // The directory's own operation comes again before each changed child.
    std::vector<Op> dir = PrepareOpAddDirectory(node, older);
    ops.insert(ops.end(), dir.begin(), dir.end());
    ops.insert(ops.end(), std::make_move_iterator(childOps.begin()), std::make_move_iterator(childOps.end()));
  }
  return Error();
}

}  // namespace

Result<std::string> MarshalJSON(const Op& op) {
  std::string out = "{\"op\":";
  AppendString(out, op.Op);
  out += ",\"path\":";
  AppendString(out, op.Path);
  // A missing timestamp means the older node already had this one, so the field is left out.
  if (op.Timestamp) {
    out += ",\"timestamp\":";
    AppendString(out, op.Timestamp->Format(Time::RFC3339Nano));
  }
  if (op.Document) {
    out += ",\"document\":";
    TARQO_ASSIGN_OR_RETURN(std::string doc, json::Encode(op.Document));
    out += doc;
  }
  if (op.Patch && !op.Patch->Ops.empty()) {
    out += ",\"patch\":";
    out += op.Patch->String();
  }
  if (op.Blob) {
    out += ",\"blob\":";
    AppendString(out, nethttp::Base64Encode(*op.Blob));
  }
  out += '}';
  return out;
}

// Follows the path and creates what is missing. Nodes made on the way have a zero timestamp and an
// empty content type, so they count as directories.
Resource& Resource::walk(std::string_view path) {
  Resource* n = this;
  for (const std::string& seg : json::PathSegments(path)) {
    auto [it, made] = n->Resources.try_emplace(seg);
    // Names are set only on creation: "/a/b" makes "a" and then "a/b", with no leading slash
    // because the root's name is empty.
    if (made) it->second.name_ = n->name_.empty() ? seg : n->name_ + "/" + seg;
    n = &it->second;
  }
  return *n;
}

const Resource* Resource::Get(std::string_view path) const {
  const Resource* n = this;
  for (const std::string& seg : json::PathSegments(path)) {
    auto it = n->Resources.find(seg);
    if (it == n->Resources.end()) return nullptr;
    n = &it->second;
  }
  return n;
}

void Resource::SetTimestamp(std::string_view path, Time t) { walk(path).Timestamp = t; }

Error Resource::SetContent(std::string_view path, Time t, json::File value) {
  Resource& n = walk(path);
  n.Timestamp = t;
  // The kind has to be read before the value is moved on the next line.
  n.ContentType = std::string(value.IsBlob() ? kContentTypeBinary : kContentTypeJSON);
  n.Content = std::move(value);
  return Error();
}

// Names are not compared, so a tree read back from JSON can equal the one it was written from.
bool Resource::Equal(const Resource& other) const {
  if (!(Timestamp == other.Timestamp) || ContentType != other.ContentType) return false;
  if (!SameContent(Content, other.Content) || Resources.size() != other.Resources.size()) return false;
  // With the sizes already equal, finding each child on the other side is enough; no second pass
  // is needed.
  for (const auto& [seg, child] : Resources) {
    auto it = other.Resources.find(seg);
    if (it == other.Resources.end() || !child.Equal(it->second)) return false;
  }
  return true;
}

Result<std::vector<Op>> Resource::Diff(const Resource* older) const {
  std::vector<Op> ops;
  TARQO_RETURN_IF_ERROR(DiffNode(*this, older, ops));
  return ops;
}

Result<std::vector<Op>> PrepareOpPatchJSON(const Resource& node, const Resource* older) {
  TARQO_ASSIGN_OR_RETURN(json::Patch patch, json::Diff(older ? older->Content : json::File(), node.Content));
  if (patch.Ops.empty()) return std::vector<Op>();
  std::optional<Time> ts;
  // The timestamp is sent only when it changed: content changed at the same instant gives a
  // "patchj" without one.
  if (!older || !(older->Timestamp == node.Timestamp)) ts = node.Timestamp;
  return std::vector<Op>{Op{"patchj", node.Name(), ts, json::Json(), std::move(patch), std::nullopt}};
}

std::vector<Op> PrepareOpAddBinary(const Resource& node, const Resource* older) {
  // Equal bytes give no operation even when the timestamp is newer.
  if (older && SameContent(older->Content, node.Content)) return {};
  std::optional<Time> ts;
  if (!older || !(older->Timestamp == node.Timestamp)) ts = node.Timestamp;
  return {Op{"addb", node.Name(), ts, json::Json(), std::nullopt, std::string(node.Content.AsBlob().Value())}};
}

std::vector<Op> PrepareOpAddDirectory(const Resource& node, const Resource* older) {
  // Looks at the timestamp alone; changes among the children are the diff's concern.
  if (older && older->Timestamp == node.Timestamp) return {};
  return {Op{"addd", node.Name(), node.Timestamp, json::Json(), std::nullopt, std::nullopt}};
}

Result<std::string> MarshalJSON(const Resource& r) {
  std::string out;
  TARQO_RETURN_IF_ERROR(AppendResource(out, r));
  return out;
}

Error UnmarshalJSON(std::string_view text, Resource& r) {
  TARQO_ASSIGN_OR_RETURN(json::Json doc, json::DecodeText(text));
  // Read into a separate tree first, so a failure halfway leaves the caller's resource as it was.
  Resource read;
  TARQO_RETURN_IF_ERROR(ReadResource(doc, read));
  r = std::move(read);
  return Error();
}

}  // namespace tarqo::plugin
