/*
 * Decodes XML by turning it into a JSON document value and filling the target from that; encoding
 * just returns an error. Converter runs expat, whose callbacks keep a stack of open elements: a
 * start tag pushes one, text is added to the top one, and an end tag pops it and attaches its
 * value to the parent or makes it the root. The first error is kept in err_ and stops the parse.
 * Options are applied to the XML decoder for its prefixes and then passed on to the JSON step.
 */
#include "utils/parser/xml.h"

#include <expat.h>

#include <exception>
#include <new>
#include <map>

#include "utils/ferrors/ferrors.h"
#include "utils/parser/json_format.h"
#include "utils/sprintf.h"
#include "utils/utf8.h"

namespace tarqo::parser::xml {

namespace tj = tarqo::json;

namespace {

// An element that is still open. Its value can be built only at the end tag, when it is known
// whether it has attributes, children or text.
struct Element {
  std::string name;
  std::vector<std::pair<std::string, tj::File>> members;  // attributes, then children in order
  // Indexes children but not attributes, so a repeated child is never merged with an attribute of
  // the same name.
  std::map<std::string, size_t> childIndex;                // child name -> index in members
  // Set once the child's slot in members has been turned into an array, so that further repeats
  // are appended instead of wrapped again.
  std::map<std::string, bool> childIsList;
  bool hasAttributes = false;
  bool hasChildren = false;
  std::string text;
};

// Serves one document: the stack, root and error are not reset between runs, so ToMap makes a new
// one for each text.
class Converter {
 public:
  Converter(std::string_view attrPrefix, std::string_view textKey) : attrPrefix_(attrPrefix), textKey_(textKey) {}

  Result<tj::Json> Run(std::string_view text) {
    XML_Parser p = XML_ParserCreate(nullptr);
    if (!p) return Error::New("xml: decode error: cannot create the XML parser");
    parser_ = p;
    // The handlers are static functions, as a C library needs, and get the object back through
    // this pointer.
    XML_SetUserData(p, this);
    XML_SetElementHandler(p, &Converter::Start, &Converter::End);
    XML_SetCharacterDataHandler(p, &Converter::Chars);
    XML_SetStartDoctypeDeclHandler(p, &Converter::Doctype);
    XML_SetEntityDeclHandler(p, &Converter::EntityDecl);
    XML_SetExternalEntityRefHandler(p, &Converter::ExternalEntity);
    XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
    XML_Status st = XML_STATUS_OK;
    // expat takes int lengths: feed large inputs in pieces.
    constexpr size_t kChunk = size_t(1) << 30;
    // A text of 2.5 GiB goes in as pieces of 1, 1 and 0.5 GiB, with the last marked final. Empty
    // text still makes one final call, so expat can report that there is no element.
    for (size_t off = 0; st == XML_STATUS_OK;) {
      const size_t n = std::min(kChunk, text.size() - off);
      const bool last = off + n == text.size();
      st = XML_Parse(p, text.data() + off, static_cast<int>(n), last ? 1 : 0);
      off += n;
      if (last) break;
    }
    // An error set by a handler comes first, because stopping the parser also makes XML_Parse
    // fail, with a message that says only that parsing was aborted.
    Error err = err_;
    if (!err && st != XML_STATUS_OK) {
      // expat counts columns from 0, so one is added. The position must be read before the parser
      // is freed.
      err = Errorf("XML syntax error on line %d, column %d: %s", static_cast<int64_t>(XML_GetCurrentLineNumber(p)),
                   static_cast<int64_t>(XML_GetCurrentColumnNumber(p)) + 1, XML_ErrorString(XML_GetErrorCode(p)));
    }
    XML_ParserFree(p);
    if (err) return Errorf("xml: decode error: %w", err);
    if (!root_) return Errorf("xml: decode error: %w", Error::New("no root element"));
    return root_;
  }

 private:
  void Stop(Error e) {
    // Keeps the first error; a later one is usually just a consequence of it.
    if (!err_) err_ = std::move(e);
    XML_StopParser(parser_, XML_FALSE);
  }

  static void Start(void* ud, const XML_Char* name, const XML_Char** attrs) {
    auto* c = static_cast<Converter*>(ud);
    // expat can still deliver a few callbacks after a stop, such as the end of an empty element,
    // so the handlers check err_ before they touch the stack.
    if (c->err_) return;
    // The check comes before the push, so at most kMaxDepth elements are open at a time.
    if (static_cast<int>(c->stack_.size()) >= kMaxDepth) {
      return c->Stop(Errorf("elements nest deeper than %d levels", kMaxDepth));
    }
    Element e;
    e.name = name;
    // expat passes names and values alternately and ends the list with a null pointer, hence the
    // step of 2.
    for (size_t i = 0; attrs[i]; i += 2) {
      e.members.emplace_back(c->attrPrefix_ + attrs[i], tj::String(attrs[i + 1]));
      e.hasAttributes = true;
    }
    c->stack_.push_back(std::move(e));
  }

  static void End(void* ud, const XML_Char*) {
    auto* c = static_cast<Converter*>(ud);
    if (c->err_) return;
    Element e = std::move(c->stack_.back());
    c->stack_.pop_back();
    // Trimming the whole text drops the line breaks and indentation between child elements, which
    // would otherwise count as text.
    const std::string_view text = utf8::TrimSpace(e.text);
    tj::Json value;
    // A plain element becomes a string, empty if it has no text. With attributes or children it
    // becomes an object, and text that is not blank goes under textKey_, after the other members.
    if (!e.hasAttributes && !e.hasChildren) {
      value = tj::String(text);
    } else {
      if (!text.empty()) e.members.emplace_back(c->textKey_, tj::String(text));
      value = tj::NewObject(std::move(e.members));
    }
    // No element is left open, so this was the outermost one; its name becomes the single key of
    // the result.
    if (c->stack_.empty()) {
      c->root_ = tj::NewObject({{e.name, value}});
      return;
    }
    Element& parent = c->stack_.back();
    parent.hasChildren = true;
    auto it = parent.childIndex.find(e.name);
    if (it == parent.childIndex.end()) {
      parent.childIndex.emplace(e.name, parent.members.size());
      parent.members.emplace_back(e.name, value);
      return;
    }
    tj::File& slot = parent.members[it->second].second;
    // The second child of a name turns the slot into an array and later ones are appended:
    // <a><b>1</b><b>2</b></a> gives {"a":{"b":["1","2"]}}. A child that occurs once stays a plain
    // value, and the slot keeps the place of the first occurrence.
    if (!parent.childIsList[e.name]) {
      slot = tj::NewArraySlice(std::vector<tj::File>{slot, value});
      parent.childIsList[e.name] = true;
    } else {
      slot.AsArray().Append(value);
    }
  }

  static void Chars(void* ud, const XML_Char* s, int len) {
    auto* c = static_cast<Converter*>(ud);
    if (c->err_ || c->stack_.empty()) return;
    // expat may deliver one run of text in several calls, so the pieces are joined. Text around a
    // child is joined too: <a>x<b/>y</a> collects "xy".
    c->stack_.back().text.append(s, static_cast<size_t>(len));
  }

  static void Doctype(void* ud, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    // Stopping at the start of the declaration means that a document cannot define entities of its
    // own; the built-in ones such as &amp; still work.
    static_cast<Converter*>(ud)->Stop(Error::New("document type declarations are not allowed"));
  }

  static void EntityDecl(void* ud, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                         const XML_Char*, const XML_Char*) {
    static_cast<Converter*>(ud)->Stop(Error::New("entity declarations are not allowed"));
  }

  static int ExternalEntity(XML_Parser, const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
    return XML_STATUS_ERROR;  // never fetched
  }

  std::string attrPrefix_, textKey_;
  XML_Parser parser_ = nullptr;
  std::vector<Element> stack_;
  tj::Json root_;
  Error err_;
};

}  // namespace

Result<tj::Json> ToMap(std::string_view text, std::string_view attrPrefix, std::string_view textKey) {
  Converter c(attrPrefix, textKey);
  return c.Run(text);
}

decoder::Option AttrPrefix(std::string_view prefix) {
  // The option keeps its own copy, since the caller's view may be gone by the time a decoder is
  // built.
  return [p = std::string(prefix)](decoder::Decoder& d) {
    if (auto* s = dynamic_cast<DecoderSettings*>(&d)) s->AttrPrefix(p);
  };
}

decoder::Option TextPrefix(std::string_view key) {
  return [k = std::string(key)](decoder::Decoder& d) {
    if (auto* s = dynamic_cast<DecoderSettings*>(&d)) s->TextPrefix(k);
  };
}

Error Decoder::Decode(const Target& target) {
  Error err;
  try {
    auto text = ReadAll(*in_);
    if (!text.ok()) return Errorf("xml: decode error: %w", text.error());
    auto m = ToMap(*text, attrPrefix_, textPrefix_);
    if (!m.ok()) return m.error();
    if (Error e = json::DecodeValue(*m, target, options_)) return Errorf("conversion error: %w", e);
  } catch (const std::bad_alloc&) {
    throw;  // the program's guard reports it as lack of memory
  } catch (const std::exception& e) {
    // A fault anywhere in the two steps becomes an error, never a crash.
    err = Append(err, Errorf("decode panic: %v", std::string(e.what())));
  }
  return err;
}

Error Encoder::Encode(const Value&) { return Error::New("not implemented yet"); }

std::unique_ptr<Decoder> NewDecoder(tj::ByteSource& in, const decoder::Options& options) {
  auto d = std::make_unique<Decoder>(in);
  decoder::ApplyOptions(*d, options);
  // ApplyOptions sets what concerns XML; the same list is kept because Decode passes it to the
  // JSON step, where settings such as UseNumber take effect. An option is therefore called once on
  // each of the two decoders.
  d->SetOptions(options);
  return d;
}

std::unique_ptr<Encoder> NewEncoder(tj::ByteSink& out, const encoder::Options& options) {
  auto e = std::make_unique<Encoder>(out);
  encoder::ApplyOptions(*e, options);
  return e;
}

Error Parser::Decode(tj::ByteSource& in, const Target& target, const decoder::Options& options) const {
  if (Error e = NewDecoder(in, options)->Decode(target)) return Errorf("xml: decode error: %w", e);
  return Error();
}

Error Parser::Encode(tj::ByteSink& out, const Value& value, const encoder::Options& options) const {
  if (Error e = NewEncoder(out, options)->Encode(value)) return Errorf("xml: encode error: %w", e);
  return Error();
}

}  // namespace tarqo::parser::xml
