/*
 * Reads X.509 certificates and certificate requests from DER into the records that Go's parser
 * would print, and verifies chains built from them. ParseCertificates calls ParseOne for each
 * certificate; that reads the fields in their encoded order, gathers the extensions and lets
 * ProcessExtension fill one ExtFields, from which the record is built. ParseCertificateRequest
 * shares the name, key and SAN helpers but reports errors in the style of encoding/asn1.
 * VerifyChain gives signatures, dates and host name to OpenSSL, then checks extended key usages
 * itself on the parsed records. The string views used while parsing point into the caller's DER,
 * which must stay alive until the record is built.
 */
#include "rego/builtins/crypto_x509.h"

#include <arpa/inet.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <map>
#include <memory>
#include <set>

#include "nethttp/url.h"
#include "rego/builtins/crypto_keys.h"
#include "rego/builtins/crypto_util.h"
#include "utils/sprintf.h"
#include "utils/utf8.h"

namespace rego::cryptoutil {

namespace {

using tarqo::Error;
using OID = std::vector<uint64_t>;

// The sizes are compared first because this form of std::equal reads as many elements from arcs as
// o has.
bool OIDIs(const OID& o, std::initializer_list<uint64_t> arcs) {
  return o.size() == arcs.size() && std::equal(o.begin(), o.end(), arcs.begin());
}

// Go's SignatureAlgorithm numbers.
int SignatureAlgorithmOf(const OID& oid, std::string_view params) {
  // An unknown algorithm gives 0 and not an error, so a certificate signed with one still parses.
  // Two different OIDs share the number 3.
  if (OIDIs(oid, {1, 2, 840, 113549, 1, 1, 2})) return 1;
  if (OIDIs(oid, {1, 2, 840, 113549, 1, 1, 4})) return 2;
  if (OIDIs(oid, {1, 2, 840, 113549, 1, 1, 5}) || OIDIs(oid, {1, 3, 14, 3, 2, 29})) return 3;
  if (OIDIs(oid, {1, 2, 840, 113549, 1, 1, 11})) return 4;
  if (OIDIs(oid, {1, 2, 840, 113549, 1, 1, 12})) return 5;
  if (OIDIs(oid, {1, 2, 840, 113549, 1, 1, 13})) return 6;
  if (OIDIs(oid, {1, 2, 840, 10040, 4, 3})) return 7;
  if (OIDIs(oid, {2, 16, 840, 1, 101, 3, 4, 3, 2})) return 8;
  if (OIDIs(oid, {1, 2, 840, 10045, 4, 1})) return 9;
  if (OIDIs(oid, {1, 2, 840, 10045, 4, 3, 2})) return 10;
  if (OIDIs(oid, {1, 2, 840, 10045, 4, 3, 3})) return 11;
  if (OIDIs(oid, {1, 2, 840, 10045, 4, 3, 4})) return 12;
  if (OIDIs(oid, {1, 3, 101, 112})) return 16;
  if (OIDIs(oid, {1, 2, 840, 113549, 1, 1, 10})) {
    // RSASSA-PSS: the hash in the parameters decides.
    static const std::string sha256 = std::string("\x60\x86\x48\x01\x65\x03\x04\x02\x01", 9);
    static const std::string sha384 = std::string("\x60\x86\x48\x01\x65\x03\x04\x02\x02", 9);
    static const std::string sha512 = std::string("\x60\x86\x48\x01\x65\x03\x04\x02\x03", 9);
    // The search covers the whole encoded parameters, in the order below. Absent parameters arrive
    // as an empty view, match nothing and give 0.
    std::string p(params);
    if (p.find(sha256) != std::string::npos) return 13;
    if (p.find(sha384) != std::string::npos) return 14;
    if (p.find(sha512) != std::string::npos) return 15;
    return 0;
  }
  return 0;
}

int PublicKeyAlgorithmOf(const OID& oid) {
  // The result does more than fill PublicKeyAlgorithm: PublicKeyValue picks its error text by it,
  // and 0 makes that function skip the key altogether.
  if (OIDIs(oid, {1, 2, 840, 113549, 1, 1, 1})) return 1;
  if (OIDIs(oid, {1, 2, 840, 10040, 4, 1})) return 2;
  if (OIDIs(oid, {1, 2, 840, 10045, 2, 1})) return 3;
  if (OIDIs(oid, {1, 3, 101, 112})) return 4;
  return 0;
}

// An AlgorithmIdentifier: the OID and the raw parameters.
Error ParseAI(std::string_view seq, OID* oid, std::string_view* params) {
  DerReader r(seq);
  std::string_view c;
  // Returns an empty Error on success, which callers test as a condition. The parameters come back
  // as the whole element, tag and length included, and stay empty when the sequence ends after the
  // OID.
  if (!r.Read(tag::OID, &c) || !ParseOID(c, oid)) return Err("x509: malformed OID");
  *params = {};
  if (r.Empty()) return {};
  uint8_t t;
  std::string_view full;
  if (!r.ReadAny(&t, &c, &full)) return Err("x509: malformed parameters");
  *params = full;
  return {};
}

// Decodes an ASN.1 string value as Go's parseASN1String does.
Error ParseASN1String(uint8_t t, std::string_view c, std::string* out) {
  // The switch compares the whole identifier octet, so a constructed string such as 0x2c does not
  // count as a UTF8String and ends in the default case. `out` is written on success only.
  switch (t) {
    case tag::T61String:
      *out = std::string(c);
      return {};
    case tag::PrintableString:
      for (unsigned char b : c) {
        // '*' and '&' are accepted although the standard's PrintableString set lacks them; Go does
        // the same, because real certificates use them.
        bool ok = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == ' ' ||
                  b == '\'' || b == '(' || b == ')' || b == '+' || b == ',' || b == '-' || b == '.' || b == '/' ||
                  b == ':' || b == '=' || b == '?' || b == '*' || b == '&';
        if (!ok) return Err("invalid PrintableString");
      }
      *out = std::string(c);
      return {};
    case tag::UTF8String:
      *out = std::string(c);
      return {};
    case tag::BMPString: {
      if (c.size() % 2 != 0) return Err("invalid BMPString");
      std::string s;
      for (size_t i = 0; i + 1 < c.size(); i += 2) {
        uint32_t cp = (static_cast<uint8_t>(c[i]) << 8) | static_cast<uint8_t>(c[i + 1]);
        // A zero unit at the very end is taken as a terminator and dropped; elsewhere it is kept
        // as a character.
        if (cp == 0 && i + 2 == c.size()) break;
        // A high surrogate is joined with the unit after it, and i skips that unit. d8 3d de 00
        // gives 0x10000 + (0x3d << 10) + 0x200 = 0x1f600.
        if (cp >= 0xd800 && cp < 0xdc00 && i + 3 < c.size()) {
          uint32_t lo = (static_cast<uint8_t>(c[i + 2]) << 8) | static_cast<uint8_t>(c[i + 3]);
          cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
          i += 2;
        }
        tarqo::utf8::AppendRune(s, cp);
      }
      *out = s;
      return {};
    }
    case tag::IA5String:
      for (unsigned char b : c)
        if (b >= 0x80) return Err("invalid IA5String");
      *out = std::string(c);
      return {};
    case tag::NumericString:
      for (unsigned char b : c)
        if (!((b >= '0' && b <= '9') || b == ' ')) return Err("invalid NumericString");
      *out = std::string(c);
      return {};
    default:
      return Err("unsupported string type: " + std::to_string(t & 0x1f));
  }
}

// A Go value decoded from any DER element the way encoding/asn1 fills an
// interface{} (strings, numbers, booleans, OIDs, byte strings as base64).
Value AnyValue(uint8_t t, std::string_view c, std::string_view full) {
  std::string s;
  // Malformed content does not fail the caller: numbers, OIDs and times turn into null, and a
  // malformed boolean reads as false because b keeps its initial value.
  switch (t) {
    case tag::Boolean: {
      bool b = false;
      ParseBoolean(c, &b);
      return Value::Bool(b);
    }
    case tag::Integer:
    case tag::Enumerated: {
      std::string d;
      if (ParseIntegerDecimal(c, &d)) return Value::Number(d);
      return Value::Null();
    }
    case tag::OID: {
      OID o;
      if (ParseOID(c, &o)) return OIDValue(o);
      return Value::Null();
    }
    case tag::OctetString: return Value::String(Base64Encode(c, B64::Std));
    case tag::BitString: {
      std::string bytes;
      int unused = 0;
      ParseBitString(c, &bytes, &unused);
      // BitLength leaves out the unused bits: content 04 b0 is one byte with 4 unused bits, so the
      // length is 8 - 4 = 4. A malformed string leaves both variables at their defaults and gives
      // length 0.
      return ObjBuilder()
          .Add("BitLength", Value::Int(static_cast<int64_t>(bytes.size() * 8) - unused))
          .Add("Bytes", Value::String(Base64Encode(bytes, B64::Std)))
          .Build();
    }
    case tag::UTCTime:
    case tag::GeneralizedTime: {
      std::string text;
      int64_t unix;
      if (ParseTime(t, c, &text, &unix)) return Value::String(text);
      return Value::Null();
    }
    case tag::Null: return Value::Null();
    case tag::Sequence:
    case tag::Set: {
      std::vector<Term> elems;
      DerReader r(c);
      // Decodes nested elements by recursion. A malformed one ends the list, which keeps the
      // elements read before it.
      while (!r.Empty()) {
        uint8_t et;
        std::string_view ec, ef;
        if (!r.ReadAny(&et, &ec, &ef)) break;
        elems.emplace_back(AnyValue(et, ec, ef));
      }
      return Value::Array(std::move(elems));
    }
    default:
      // Whatever is not a readable string is shown like Go's RawValue, with the identifier octet
      // taken apart: a0 gives class 2, compound, tag 0. A PrintableString with a forbidden
      // character ends up here too.
      if (!ParseASN1String(t, c, &s)) return Value::String(s);
      return ObjBuilder()
          .Add("Bytes", Value::String(Base64Encode(c, B64::Std)))
          .Add("Class", Value::Int(t >> 6))
          .Add("FullBytes", Value::String(Base64Encode(full, B64::Std)))
          .Add("IsCompound", Value::Bool((t & 0x20) != 0))
          .Add("Tag", Value::Int(t & 0x1f))
          .Build();
  }
}

// Collects the attributes of a distinguished name. ParseName adds them one by one through AddAttr,
// and Build then makes the record, in which empty lists print as null, as Go's nil slices do.
struct Name {
  std::string commonName, serialNumber;
  std::vector<std::string> country, locality, province, street, org, ou, postal;
  std::vector<Term> names;

  Value Build() const {
    return ObjBuilder()
        .Add("CommonName", Value::String(commonName))
        .Add("Country", StrArray(country))
        .Add("ExtraNames", Value::Null())
        .Add("Locality", StrArray(locality))
        .Add("Names", names.empty() ? Value::Null() : Value::Array(names))
        .Add("Organization", StrArray(org))
        .Add("OrganizationalUnit", StrArray(ou))
        .Add("PostalCode", StrArray(postal))
        .Add("Province", StrArray(province))
        .Add("SerialNumber", Value::String(serialNumber))
        .Add("StreetAddress", StrArray(street))
        .Build();
  }

  void AddAttr(const OID& type, const Value& value) {
    // The attribute is recorded in Names first, whatever its type or value, so that attributes
    // without a field of their own are not lost.
    names.emplace_back(ObjBuilder().Add("Type", OIDValue(type)).Add("Value", value).Build());
    if (!value.Is(Kind::String)) return;
    // Attributes under 2.5.4 fill the named fields. Common name and serial number hold one value,
    // so the last one wins; the others collect values in the order of the encoding.
    if (type.size() == 4 && type[0] == 2 && type[1] == 5 && type[2] == 4) {
      const std::string& v = value.Str();
      switch (type[3]) {
        case 3: commonName = v; break;
        case 5: serialNumber = v; break;
        case 6: country.push_back(v); break;
        case 7: locality.push_back(v); break;
        case 8: province.push_back(v); break;
        case 9: street.push_back(v); break;
        case 10: org.push_back(v); break;
        case 11: ou.push_back(v); break;
        case 17: postal.push_back(v); break;
        default: break;
      }
    }
  }
};

// An RDNSequence (the whole SEQUENCE element). `strict` parses values as
// Go's certificate parser does (strings only); otherwise as encoding/asn1.
Error ParseName(std::string_view seqFull, bool strict, Name* out) {
  // Takes the element with its header, since it checks the outer tag itself.
  // ParseCertificateRequest relies on that: it accepts any element as the subject and leaves the
  // refusal to this call.
  DerReader outer(seqFull);
  std::string_view seq;
  if (!outer.Read(tag::Sequence, &seq)) return Err("x509: invalid RDNSequence");
  DerReader r(seq);
  while (!r.Empty()) {
    std::string_view set;
    if (!r.Read(tag::Set, &set)) return Err("x509: invalid RDNSequence");
    // One SET may hold several attributes. They are added flat, so the record does not show which
    // attributes shared a set.
    DerReader rs(set);
    while (!rs.Empty()) {
      std::string_view atv;
      if (!rs.Read(tag::Sequence, &atv)) return Err("x509: invalid RDNSequence");
      DerReader ra(atv);
      std::string_view oc;
      OID type;
      if (!ra.Read(tag::OID, &oc) || !ParseOID(oc, &type))
        return Err("x509: invalid RDNSequence: invalid attribute type");
      uint8_t vt;
      std::string_view vc, vf;
      if (!ra.ReadAny(&vt, &vc, &vf)) return Err("x509: invalid RDNSequence: invalid attribute value");
      if (strict) {
        std::string s;
        if (Error e = ParseASN1String(vt, vc, &s))
          return Err("x509: invalid RDNSequence: invalid attribute value: " + e.Message());
        out->AddAttr(type, Value::String(s));
      } else {
        out->AddAttr(type, AnyValue(vt, vc, vf));
      }
    }
  }
  return {};
}

std::string IPString(std::string_view b) {
  char buf[INET6_ADDRSTRLEN];
  if (b.size() == 4) {
    inet_ntop(AF_INET, b.data(), buf, sizeof buf);
    return buf;
  }
  if (b.size() == 16) {
    // An IPv4 address mapped into IPv6 prints in dotted form, as in Go. The prefix contains zero
    // bytes, so both sides are compared with an explicit length of 12.
    static const char v4prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, '\xff', '\xff'};
    if (std::string_view(b.data(), 12) == std::string_view(v4prefix, 12)) {
      inet_ntop(AF_INET, b.data() + 12, buf, sizeof buf);
      return buf;
    }
    inet_ntop(AF_INET6, b.data(), buf, sizeof buf);
    return buf;
  }
  // Other lengths get Go's fallback form, so 01 02 03 prints as "?010203".
  return "?" + HexEncode(b);
}

Value URLValue(const nethttp::URL& u) {
  // Mirrors the exported fields of Go's url.URL. User prints as an empty object when present,
  // because Go's Userinfo has no exported fields.
  return ObjBuilder()
      .Add("ForceQuery", Value::Bool(u.forceQuery))
      .Add("Fragment", Value::String(u.fragment))
      .Add("Host", Value::String(u.host))
      .Add("OmitHost", Value::Bool(u.omitHost))
      .Add("Opaque", Value::String(u.opaque))
      .Add("Path", Value::String(u.path))
      .Add("RawFragment", Value::String(u.rawFragment))
      .Add("RawPath", Value::String(u.rawPath))
      .Add("RawQuery", Value::String(u.rawQuery))
      .Add("Scheme", Value::String(u.scheme))
      .Add("User", u.user ? Value::Object({}) : Value::Null())
      .Build();
}

bool IsIA5(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// Go's domainToReverseLabels check: labels are non-empty and printable ASCII.
bool ValidDomain(std::string_view d) {
  if (d.empty()) return true;
  size_t start = 0;
  for (;;) {
    size_t dot = d.find('.', start);
    std::string_view label = d.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() && !(dot == std::string_view::npos && start > 0 && start == d.size())) {
      if (start == 0 && d.size() > 0 && d[0] == '.') return false;
      if (dot != std::string_view::npos) return false;
    }
    // The range 33 to 126 leaves out the space, control characters and non-ASCII bytes. The label
    // ends before the dot, so an empty one between two dots, as in "a..b", has already been
    // refused above.
    for (unsigned char c : label)
      if (c < 33 || c > 126) return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

// Gathers the names of a SAN extension. URIs are held twice, as parsed records and as the text
// found in the certificate, because ParseOne can print both.
struct SANs {
  std::vector<std::string> dns, emails, uriStrings;
  std::vector<Term> ips, uris;
};

Error ParseSAN(std::string_view ext, SANs* out) {
  DerReader r(ext);
  std::string_view seq;
  if (!r.Read(tag::Sequence, &seq)) return Err("x509: invalid subject alternative names");
  DerReader s(seq);
  while (!s.Empty()) {
    uint8_t t;
    std::string_view c;
    if (!s.ReadAny(&t, &c)) return Err("x509: invalid subject alternative name");
    // Flipping the top bit turns the primitive context tags into plain numbers: 82 gives 2.
    // Identifier octets of another form land outside the cases, since 02 gives 0x82 and a2 gives
    // 0x22. Name kinds without a case are skipped without an error.
    switch (t ^ 0x80) {
      case 1:
        if (!IsIA5(c)) return Err("x509: SAN rfc822Name is malformed");
        out->emails.emplace_back(c);
        break;
      case 2:
        if (!IsIA5(c)) return Err("x509: SAN dNSName is malformed");
        out->dns.emplace_back(c);
        break;
      case 6: {
        if (!IsIA5(c)) return Err("x509: SAN uniformResourceIdentifier is malformed");
        std::string us(c);
        auto u = nethttp::ParseURL(us);
        if (!u.ok()) return Err("x509: cannot parse URI " + tarqo::Quote(us) + ": " + u.error().Message());
        // A URI without a host, such as a "urn:" one, skips the domain check.
        if (!u->host.empty() && !ValidDomain(u->host))
          return Err("x509: cannot parse URI " + tarqo::Quote(us) + ": invalid domain");
        out->uris.emplace_back(URLValue(*u));
        out->uriStrings.push_back(us);
        break;
      }
      case 7:
        // The length alone tells the two address families apart, 4 bytes for IPv4 and 16 for IPv6.
        if (c.size() != 4 && c.size() != 16)
          return Err("x509: cannot parse IP address of length " + std::to_string(c.size()));
        out->ips.emplace_back(Value::String(IPString(c)));
        break;
      default: break;
    }
  }
  return {};
}

const std::map<std::string, int>& EKUByOID() {
  // Keys are the dotted text that OIDString writes. The numbers must agree with those in
  // ExtKeyUsageByName, because VerifyChain compares usages requested by name with numbers looked
  // up here. The map is allocated once and not destroyed, so it stays usable during program exit.
  static const auto* m = new std::map<std::string, int>{
      {"2.5.29.37.0", 0},
      {"1.3.6.1.5.5.7.3.1", 1},
      {"1.3.6.1.5.5.7.3.2", 2},
      {"1.3.6.1.5.5.7.3.3", 3},
      {"1.3.6.1.5.5.7.3.4", 4},
      {"1.3.6.1.5.5.7.3.5", 5},
      {"1.3.6.1.5.5.7.3.6", 6},
      {"1.3.6.1.5.5.7.3.7", 7},
      {"1.3.6.1.5.5.7.3.8", 8},
      {"1.3.6.1.5.5.7.3.9", 9},
      {"1.3.6.1.4.1.311.10.3.3", 10},
      {"2.16.840.1.113730.4.1", 11},
      {"1.3.6.1.4.1.311.2.1.22", 12},
      {"1.3.6.1.4.1.311.61.1.1", 13},
  };
  return *m;
}

// The fields of a certificate that its extensions fill.
struct ExtFields {
  int64_t keyUsage = 0;
  bool basicValid = false, isCA = false;
  // Stays 0 without a basic constraints extension and becomes -1 when that extension sets no
  // limit. MaxPathLenZero separates an explicit 0 from the default.
  int64_t maxPathLen = 0;
  SANs san;
  std::vector<std::string> crl, ocsp, issuingURL, policies;
  // Optional because the record tells two cases apart: null when the extension is absent, and an
  // array, possibly empty, when it is there.
  std::optional<std::vector<Term>> policyIds;
  std::vector<Term> policyMappings;
  std::string akid, skid;
  // These flags keep an identifier that is present but empty apart from an absent one, which
  // prints as null.
  bool hasAkid = false, hasSkid = false;
  std::vector<Term> eku, unknownEku, unhandled;
  bool permittedCritical = false;
  std::vector<std::string> permDNS, exclDNS, permEmail, exclEmail, permURI, exclURI;
  std::vector<Term> permIP, exclIP;
  int64_t inhibitAny = 0, inhibitMapping = 0, requireExplicit = 0;
  // Each flag says that the number above it was given as 0, which the default 0 alone could not
  // show.
  bool inhibitAnyZero = false, inhibitMappingZero = false, requireExplicitZero = false;
};

Error ParseNameConstraints(std::string_view ext, bool critical, ExtFields* f, bool* unhandled) {
  f->permittedCritical = critical;
  DerReader r(ext);
  std::string_view seq;
  if (!r.Read(tag::Sequence, &seq)) return Err("x509: invalid NameConstraints extension");
  DerReader s(seq);
  // Reads one optional list of subtrees from the shared reader s. Because both calls below advance
  // the same reader, they must follow the encoded order: permitted [0], then excluded [1].
  auto subtrees = [&](uint8_t t, std::vector<std::string>* dns, std::vector<Term>* ips, std::vector<std::string>* emails,
                      std::vector<std::string>* uris) -> Error {
    std::string_view sub;
    bool present = false;
    if (!s.ReadOptional(t, &sub, &present)) return Err("x509: invalid NameConstraints extension");
    if (!present) return {};
    DerReader rs(sub);
    while (!rs.Empty()) {
      std::string_view gs;
      if (!rs.Read(tag::Sequence, &gs)) return Err("x509: invalid NameConstraints extension");
      DerReader rg(gs);
      uint8_t gt;
      std::string_view gc;
      if (!rg.ReadAny(&gt, &gc)) return Err("x509: invalid NameConstraints extension");
      switch (gt) {
        case 0x82: dns->emplace_back(gc); break;
        case 0x81: emails->emplace_back(gc); break;
        case 0x86: uris->emplace_back(gc); break;
        case 0x87: {
          // The value is an address followed by a mask of the same length, so 8 bytes split into 4
          // + 4 and 32 into 16 + 16. The mask prints as base64, which is how Go's JSON shows a
          // byte slice.
          if (gc.size() != 8 && gc.size() != 32)
            return Err("x509: IP constraint contained value of length " + std::to_string(gc.size()));
          size_t half = gc.size() / 2;
          ips->emplace_back(ObjBuilder()
                                .Add("IP", Value::String(IPString(gc.substr(0, half))))
                                .Add("Mask", Value::String(Base64Encode(gc.substr(half), B64::Std)))
                                .Build());
          break;
        }
        // A constraint of another kind is not an error here. It marks the extension as unhandled,
        // which matters when the extension is critical.
        default: *unhandled = true; break;
      }
    }
    return {};
  };
  if (Error e = subtrees(tag::Ctx(0), &f->permDNS, &f->permIP, &f->permEmail, &f->permURI)) return e;
  if (Error e = subtrees(tag::Ctx(1), &f->exclDNS, &f->exclIP, &f->exclEmail, &f->exclURI)) return e;
  return {};
}

Error ProcessExtension(const OID& id, bool critical, std::string_view v, ExtFields* f) {
  // Most cases below set `err` and break, so that they reach the common end of the function, where
  // a critical extension that was not understood is recorded. The caller drops the whole
  // certificate when an error comes back.
  bool unhandled = false;
  Error err;
  if (id.size() == 4 && id[0] == 2 && id[1] == 5 && id[2] == 29) {
    switch (id[3]) {
      case 15: {
        DerReader r(v);
        std::string_view c;
        std::string bits;
        int unused;
        if (!r.Read(tag::BitString, &c) || !ParseBitString(c, &bits, &unused)) {
          err = Err("x509: invalid key usage");
          break;
        }
        int64_t usage = 0;
        // DER numbers bits from the top of the first byte, while the result numbers them from the
        // bottom. Content 05 a0 has bits 0 and 2 set, so usage is 1 + 4 = 5. Bit 8 needs a second
        // byte, which the size test guards.
        for (int i = 0; i < 9; i++) {
          size_t byte = static_cast<size_t>(i / 8);
          if (byte < bits.size() && (static_cast<uint8_t>(bits[byte]) >> (7 - i % 8)) & 1) usage |= int64_t{1} << i;
        }
        f->keyUsage = usage;
        break;
      }
      case 19: {
        DerReader r(v);
        std::string_view seq, c;
        // Set before the content is read; a later error discards the record anyway. An empty
        // SEQUENCE is valid and leaves isCA false with no path limit.
        f->basicValid = true;
        f->maxPathLen = -1;
        if (!r.Read(tag::Sequence, &seq)) {
          err = Err("x509: invalid basic constraints");
          break;
        }
        DerReader s(seq);
        // The pattern for an optional field: when the tag does not match, the whole condition is
        // false and the default stays. Only an element that is there but malformed is an error.
        if (s.Peek(tag::Boolean) && (!s.Read(tag::Boolean, &c) || !ParseBoolean(c, &f->isCA))) {
          err = Err("x509: invalid basic constraints");
          break;
        }
        if (s.Peek(tag::Integer) && (!s.Read(tag::Integer, &c) || !ParseSmallInt(c, &f->maxPathLen))) {
          err = Err("x509: invalid basic constraints");
          break;
        }
        break;
      }
      case 17:
        err = ParseSAN(v, &f->san);
        // A SAN that yields no name of a known kind counts as not understood, so a critical one is
        // listed in UnhandledCriticalExtensions.
        if (f->san.dns.empty() && f->san.emails.empty() && f->san.ips.empty() && f->san.uris.empty()) unhandled = true;
        break;
      case 30: err = ParseNameConstraints(v, critical, f, &unhandled); break;
      case 31: {
        DerReader r(v);
        std::string_view seq;
        if (!r.Read(tag::Sequence, &seq)) {
          err = Err("x509: invalid CRL distribution points");
          break;
        }
        DerReader s(seq);
        // The break in the innermost loop leaves just that loop, so `err` has to be tested here as
        // well to stop at a malformed URI.
        while (!s.Empty() && !err) {
          std::string_view dp, name;
          bool present = false;
          if (!s.Read(tag::Sequence, &dp)) {
            err = Err("x509: invalid CRL distribution point");
            break;
          }
          DerReader rd(dp);
          if (!rd.ReadOptional(tag::Ctx(0), &name, &present)) {
            err = Err("x509: invalid CRL distribution point");
            break;
          }
          // A distribution point may come without a name, for instance with only an issuer. It
          // contributes nothing and is skipped.
          if (!present) continue;
          DerReader rn(name);
          std::string_view full;
          if (!rn.Read(tag::Ctx(0), &full)) {
            err = Err("x509: invalid CRL distribution point");
            break;
          }
          DerReader ru(full);
          while (!ru.Empty()) {
            // Reading stops at the first name that is not a URI, and the URIs before it are kept.
            if (!ru.Peek(tag::CtxPrim(6))) break;
            std::string_view u;
            if (!ru.Read(tag::CtxPrim(6), &u)) {
              err = Err("x509: invalid CRL distribution point");
              break;
            }
            f->crl.emplace_back(u);
          }
        }
        break;
      }
      case 35: {
        // RFC 5280 forbids marking this extension critical, and Go refuses the certificate for it.
        // The subject key identifier below follows the same rule.
        if (critical) {
          err = Err("x509: authority key identifier incorrectly marked critical");
          break;
        }
        DerReader r(v);
        std::string_view seq;
        if (!r.Read(tag::Sequence, &seq)) {
          err = Err("x509: invalid authority key identifier");
          break;
        }
        DerReader s(seq);
        // The key identifier is optional; without it the record shows null. Other members of the
        // sequence are not read.
        if (s.Peek(tag::CtxPrim(0))) {
          std::string_view k;
          if (!s.Read(tag::CtxPrim(0), &k)) {
            err = Err("x509: invalid authority key identifier");
            break;
          }
          f->akid = std::string(k);
          f->hasAkid = true;
        }
        break;
      }
      case 36: {
        DerReader r(v);
        std::string_view seq, c;
        if (!r.Read(tag::Sequence, &seq)) {
          err = Err("x509: invalid policy constraints extension");
          break;
        }
        DerReader s(seq);
        bool present = false;
        // ReadOptional resets `present`, so one variable serves both fields. ParseSmallInt runs
        // only when the element was there, because `c` means nothing otherwise.
        if (!s.ReadOptional(tag::CtxPrim(0), &c, &present) ||
            (present && !ParseSmallInt(c, &f->requireExplicit))) {
          err = Err("x509: invalid policy constraints extension");
          break;
        }
        if (present) f->requireExplicitZero = f->requireExplicit == 0;
        if (!s.ReadOptional(tag::CtxPrim(1), &c, &present) || (present && !ParseSmallInt(c, &f->inhibitMapping))) {
          err = Err("x509: invalid policy constraints extension");
          break;
        }
        if (present) f->inhibitMappingZero = f->inhibitMapping == 0;
        break;
      }
      case 37: {
        DerReader r(v);
        std::string_view seq;
        if (!r.Read(tag::Sequence, &seq)) {
          err = Err("x509: invalid extended key usages");
          break;
        }
        DerReader s(seq);
        while (!s.Empty()) {
          std::string_view c;
          OID o;
          if (!s.Read(tag::OID, &c) || !ParseOID(c, &o)) {
            err = Err("x509: invalid extended key usages");
            break;
          }
          // Usages without a number are kept by OID. EKUOf looks at both lists, so a certificate
          // with unknown usages alone still counts as restricted.
          auto it = EKUByOID().find(OIDString(o));
          if (it != EKUByOID().end()) f->eku.emplace_back(Value::Int(it->second));
          else f->unknownEku.emplace_back(OIDValue(o));
        }
        break;
      }
      case 14: {
        if (critical) {
          err = Err("x509: subject key identifier incorrectly marked critical");
          break;
        }
        DerReader r(v);
        std::string_view k;
        if (!r.Read(tag::OctetString, &k)) {
          err = Err("x509: invalid subject key identifier");
          break;
        }
        f->skid = std::string(k);
        f->hasSkid = true;
        break;
      }
      case 32: {
        DerReader r(v);
        std::string_view seq;
        if (!r.Read(tag::Sequence, &seq)) {
          err = Err("x509: invalid certificate policies");
          break;
        }
        DerReader s(seq);
        std::set<std::string> seen;
        // Creates the list before reading, so that an extension without policies prints as an
        // empty array and not as null.
        f->policyIds.emplace();
        while (!s.Empty()) {
          std::string_view cp, oc;
          OID o;
          if (!s.Read(tag::Sequence, &cp)) {
            err = Err("x509: invalid certificate policies");
            break;
          }
          DerReader rc(cp);
          // A policy may appear once. Duplicates are found on the encoded bytes, which is enough
          // because ParseOID accepts just one encoding for an OID.
          if (!rc.Read(tag::OID, &oc) || !seen.insert(std::string(oc)).second || !ParseOID(oc, &o)) {
            err = Err("x509: invalid certificate policies");
            break;
          }
          f->policies.push_back(OIDString(o));
          // The list of arc arrays takes only OIDs whose arcs fit 31 bits, as Go's
          // asn1.ObjectIdentifier does. One with the arc 2147483648 appears in Policies but not in
          // PolicyIdentifiers.
          bool fits = true;
          for (uint64_t a : o)
            if (a > static_cast<uint64_t>(INT32_MAX)) fits = false;
          if (fits) f->policyIds->emplace_back(OIDValue(o));
        }
        break;
      }
      case 33: {
        DerReader r(v);
        std::string_view seq;
        if (!r.Read(tag::Sequence, &seq)) {
          err = Err("x509: invalid policy mappings extension");
          break;
        }
        DerReader s(seq);
        while (!s.Empty()) {
          std::string_view m, a, b;
          OID oa, ob;
          if (!s.Read(tag::Sequence, &m)) {
            err = Err("x509: invalid policy mappings extension");
            break;
          }
          DerReader rm(m);
          if (!rm.Read(tag::OID, &a) || !rm.Read(tag::OID, &b) || !ParseOID(a, &oa) || !ParseOID(b, &ob)) {
            err = Err("x509: invalid policy mappings extension");
            break;
          }
          f->policyMappings.emplace_back(ObjBuilder()
                                             .Add("IssuerDomainPolicy", Value::String(OIDString(oa)))
                                             .Add("SubjectDomainPolicy", Value::String(OIDString(ob)))
                                             .Build());
        }
        break;
      }
      case 54: {
        DerReader r(v);
        std::string_view c;
        if (!r.Read(tag::Integer, &c) || !ParseSmallInt(c, &f->inhibitAny)) {
          err = Err("x509: invalid inhibit any policy extension");
          break;
        }
        f->inhibitAnyZero = f->inhibitAny == 0;
        break;
      }
      default: unhandled = true; break;
    }
  } else if (OIDIs(id, {1, 3, 6, 1, 5, 5, 7, 1, 1})) {
    // This branch returns at once on errors and skips the common end; nothing is lost by that,
    // since `unhandled` is still false.
    if (critical) return Err("x509: authority info access incorrectly marked critical");
    DerReader r(v);
    std::string_view seq;
    if (!r.Read(tag::Sequence, &seq)) return Err("x509: invalid authority info access");
    DerReader s(seq);
    while (!s.Empty()) {
      std::string_view ad, oc, loc;
      OID method;
      if (!s.Read(tag::Sequence, &ad)) return Err("x509: invalid authority info access");
      DerReader ra(ad);
      if (!ra.Read(tag::OID, &oc) || !ParseOID(oc, &method)) return Err("x509: invalid authority info access");
      // Access locations other than URIs are passed over. Of the URIs, those for OCSP and for the
      // issuer's certificate are kept.
      if (!ra.Peek(tag::CtxPrim(6))) continue;
      if (!ra.Read(tag::CtxPrim(6), &loc)) return Err("x509: invalid authority info access");
      if (OIDIs(method, {1, 3, 6, 1, 5, 5, 7, 48, 1})) f->ocsp.emplace_back(loc);
      else if (OIDIs(method, {1, 3, 6, 1, 5, 5, 7, 48, 2})) f->issuingURL.emplace_back(loc);
    }
  } else {
    unhandled = true;
  }
  // An extension that is not understood is reported only when critical. It does not fail the
  // parse; refusing such a certificate is left to whoever verifies it.
  if (critical && unhandled) f->unhandled.emplace_back(OIDValue(id));
  return err;
}

Error ParseExtension(std::string_view seq, OID* id, bool* critical, std::string_view* value) {
  DerReader r(seq);
  std::string_view c;
  if (!r.Read(tag::OID, &c) || !ParseOID(c, id)) return Err("x509: malformed extension OID field");
  *critical = false;
  // DER leaves out a field that has its default value, so a missing BOOLEAN means not critical.
  // The value returned is the content of the OCTET STRING, which is itself DER for
  // ProcessExtension to read.
  if (r.Peek(tag::Boolean) && (!r.Read(tag::Boolean, &c) || !ParseBoolean(c, critical)))
    return Err("x509: malformed extension critical field");
  if (!r.Read(tag::OctetString, value)) return Err("x509: malformed extension value field");
  return {};
}

Value ExtensionValue(const OID& id, bool critical, std::string_view v) {
  return ObjBuilder()
      .Add("Critical", Value::Bool(critical))
      .Add("Id", OIDValue(id))
      .Add("Value", Value::String(Base64Encode(v, B64::Std)))
      .Build();
}

// The public key of an SPKI as Go prints it, or Go's error.
tarqo::Result<Value> PublicKeyValue(int algo, std::string_view spkiFull) {
  // A key of an unknown algorithm is not an error and prints as null, and the same happens to a
  // DSA key that does not parse. For the other algorithms a failure becomes Go's text for that key
  // type.
  if (algo == 0) return Value::Null();
  auto k = ParsePKIXPublicKey(spkiFull);
  if (!k.ok()) {
    switch (algo) {
      case 1: return Err("x509: invalid RSA public key");
      case 3: return Err("x509: failed to unmarshal elliptic curve point");
      case 4: return Err("x509: wrong Ed25519 public key size");
      default: return Value::Null();
    }
  }
  return GoKeyValue(k->get());
}

Value BytesOrNull(bool present, const std::string& b) {
  return present ? Value::String(Base64Encode(b, B64::Std)) : Value::Null();
}

Value Arr(const std::vector<Term>& v) { return v.empty() ? Value::Null() : Value::Array(v); }

tarqo::Result<ParsedCert> ParseOne(std::string_view* in, bool uriStrings) {
  // Takes one certificate off the front of `in`. `in` moves on as soon as the outer SEQUENCE is
  // read, so it has advanced even when a later field fails. The raw views stay valid, because they
  // refer to the buffer and not to `in`.
  DerReader top(*in);
  std::string_view certContent, raw;
  if (!top.Read(tag::Sequence, &certContent, &raw)) return Err("x509: malformed certificate");
  *in = top.Remaining();
  DerReader input(certContent);
  std::string_view tbsContent, rawTBS;
  if (!input.Read(tag::Sequence, &tbsContent, &rawTBS)) return Err("x509: malformed tbs certificate");
  DerReader tbs(tbsContent);
  // The field counts from 0 and is left out for version 1, so the default 0 becomes 1 below and an
  // encoded 2 becomes 3.
  int64_t version = 0;
  if (tbs.Peek(tag::Ctx(0))) {
    std::string_view vc, ic;
    if (!tbs.Read(tag::Ctx(0), &vc)) return Err("x509: malformed version");
    DerReader rv(vc);
    if (!rv.Read(tag::Integer, &ic) || !rv.Empty() || !ParseSmallInt(ic, &version)) return Err("x509: malformed version");
  }
  if (version < 0) return Err("x509: malformed version");
  version++;
  if (version > 3) return Err("x509: invalid version");
  std::string_view c;
  std::string serial;
  if (!tbs.Read(tag::Integer, &c) || !ParseIntegerDecimal(c, &serial)) return Err("x509: malformed serial number");
  std::string_view sigAI, outerSigAI;
  if (!tbs.Read(tag::Sequence, &sigAI)) return Err("x509: malformed signature algorithm identifier");
  // Read before the rest of the signed part, which works because `input` and `tbs` are separate
  // readers. Comparing the raw contents also covers the parameters, so the same OID with different
  // parameters fails.
  if (!input.Read(tag::Sequence, &outerSigAI)) return Err("x509: malformed algorithm identifier");
  if (sigAI != outerSigAI) return Err("x509: inner and outer signature algorithm identifiers don't match");
  OID sigOID;
  std::string_view sigParams;
  if (Error e = ParseAI(sigAI, &sigOID, &sigParams)) return e;
  int sigAlg = SignatureAlgorithmOf(sigOID, sigParams);

  std::string_view issuerContent, rawIssuer;
  if (!tbs.Read(tag::Sequence, &issuerContent, &rawIssuer)) return Err("x509: malformed issuer");
  Name issuer;
  if (Error e = ParseName(rawIssuer, true, &issuer)) return e;

  std::string_view validity;
  if (!tbs.Read(tag::Sequence, &validity)) return Err("x509: malformed validity");
  std::string notBefore, notAfter;
  {
    DerReader rv(validity);
    uint8_t t;
    std::string_view tc;
    int64_t unix;
    if (!rv.ReadAny(&t, &tc) || !ParseTime(t, tc, &notBefore, &unix))
      return Err("x509: malformed validity");
    if (!rv.ReadAny(&t, &tc) || !ParseTime(t, tc, &notAfter, &unix)) return Err("x509: malformed validity");
  }
  std::string_view subjectContent, rawSubject;
  if (!tbs.Read(tag::Sequence, &subjectContent, &rawSubject)) return Err("x509: malformed issuer");
  Name subject;
  if (Error e = ParseName(rawSubject, true, &subject)) return e;

  std::string_view spkiContent, rawSPKI;
  if (!tbs.Read(tag::Sequence, &spkiContent, &rawSPKI)) return Err("x509: malformed spki");
  DerReader spki(spkiContent);
  std::string_view pkAI;
  if (!spki.Read(tag::Sequence, &pkAI)) return Err("x509: malformed public key algorithm identifier");
  OID pkOID;
  std::string_view pkParams;
  if (Error e = ParseAI(pkAI, &pkOID, &pkParams)) return e;
  int pkAlg = PublicKeyAlgorithmOf(pkOID);
  std::string spkBits;
  int unused;
  if (!spki.Read(tag::BitString, &c) || !ParseBitString(c, &spkBits, &unused))
    return Err("x509: malformed subjectPublicKey");
  // The key parser gets the whole SPKI element with its header. The bit string read above was
  // checked for form only.
  TARQO_ASSIGN_OR_RETURN(Value publicKey, PublicKeyValue(pkAlg, rawSPKI));

  ExtFields f;
  std::vector<Term> extensions;
  // Unique identifiers exist from version 2 on and extensions in version 3. For a lower version
  // they are not looked for.
  if (version > 1) {
    bool present;
    if (!tbs.ReadOptional(tag::CtxPrim(1), &c, &present)) return Err("x509: malformed issuerUniqueID");
    if (!tbs.ReadOptional(tag::CtxPrim(2), &c, &present)) return Err("x509: malformed subjectUniqueID");
    if (version == 3) {
      std::string_view exts;
      if (!tbs.ReadOptional(tag::Ctx(3), &exts, &present)) return Err("x509: malformed extensions");
      if (present) {
        DerReader re(exts);
        std::string_view seq;
        if (!re.Read(tag::Sequence, &seq)) return Err("x509: malformed extensions");
        DerReader rs(seq);
        std::set<std::string> seen;
        struct Ext {
          OID id;
          bool critical;
          std::string_view value;
        };
        // Extensions are collected in a first pass and interpreted in a second. A malformed or
        // duplicate entry is therefore reported before any error inside an extension's content,
        // whatever their order in the certificate.
        std::vector<Ext> list;
        while (!rs.Empty()) {
          std::string_view ext;
          if (!rs.Read(tag::Sequence, &ext)) return Err("x509: malformed extension");
          Ext e;
          if (Error err = ParseExtension(ext, &e.id, &e.critical, &e.value)) return err;
          std::string ids = OIDString(e.id);
          if (!seen.insert(ids).second)
            return Err("x509: certificate contains duplicate extension with OID " + tarqo::Quote(ids));
          extensions.emplace_back(ExtensionValue(e.id, e.critical, e.value));
          list.push_back(e);
        }
        for (const auto& e : list)
          if (Error err = ProcessExtension(e.id, e.critical, e.value, &f)) return err;
      }
    }
  }
  std::string sig;
  if (!input.Read(tag::BitString, &c) || !ParseBitString(c, &sig, &unused)) return Err("x509: malformed signature");
  if (unused) {
    // Go's RightAlign: shift the bits so that the padding is at the front.
    std::string a(sig.size(), '\0');
    // Each byte takes its upper bits from the byte before it. With 4 unused bits, 12 30 becomes 01
    // 23.
    for (size_t i = 0; i < sig.size(); i++) {
      uint8_t prev = i ? static_cast<uint8_t>(sig[i - 1]) : 0;
      a[i] = static_cast<char>((prev << (8 - unused)) | (static_cast<uint8_t>(sig[i]) >> unused));
    }
    sig = a;
  }

  ObjBuilder o;
  o.Add("AuthorityKeyId", BytesOrNull(f.hasAkid, f.akid))
      .Add("BasicConstraintsValid", Value::Bool(f.basicValid))
      .Add("CRLDistributionPoints", StrArray(f.crl))
      .Add("DNSNames", StrArray(f.san.dns))
      .Add("EmailAddresses", StrArray(f.san.emails))
      .Add("ExcludedDNSDomains", StrArray(f.exclDNS))
      .Add("ExcludedEmailAddresses", StrArray(f.exclEmail))
      .Add("ExcludedIPRanges", Arr(f.exclIP))
      .Add("ExcludedURIDomains", StrArray(f.exclURI))
      .Add("ExtKeyUsage", Arr(f.eku))
      .Add("Extensions", Arr(extensions))
      .Add("ExtraExtensions", Value::Null())
      .Add("IPAddresses", Arr(f.san.ips))
      .Add("InhibitAnyPolicy", Value::Int(f.inhibitAny))
      .Add("InhibitAnyPolicyZero", Value::Bool(f.inhibitAnyZero))
      .Add("InhibitPolicyMapping", Value::Int(f.inhibitMapping))
      .Add("InhibitPolicyMappingZero", Value::Bool(f.inhibitMappingZero))
      .Add("IsCA", Value::Bool(f.isCA))
      .Add("Issuer", issuer.Build())
      .Add("IssuingCertificateURL", StrArray(f.issuingURL))
      .Add("KeyUsage", Value::Int(f.keyUsage))
      .Add("MaxPathLen", Value::Int(f.maxPathLen))
      .Add("MaxPathLenZero", Value::Bool(f.basicValid && f.maxPathLen == 0))
      .Add("NotAfter", Value::String(notAfter))
      .Add("NotBefore", Value::String(notBefore))
      .Add("OCSPServer", StrArray(f.ocsp))
      .Add("PermittedDNSDomains", StrArray(f.permDNS))
      .Add("PermittedDNSDomainsCritical", Value::Bool(f.permittedCritical))
      .Add("PermittedEmailAddresses", StrArray(f.permEmail))
      .Add("PermittedIPRanges", Arr(f.permIP))
      .Add("PermittedURIDomains", StrArray(f.permURI))
      .Add("Policies", StrArray(f.policies))
      .Add("PolicyIdentifiers", f.policyIds ? Value::Array(*f.policyIds) : Value::Null())
      .Add("PolicyMappings", Arr(f.policyMappings))
      .Add("PublicKey", publicKey)
      .Add("PublicKeyAlgorithm", Value::Int(pkAlg))
      .Add("Raw", Value::String(Base64Encode(raw, B64::Std)))
      .Add("RawIssuer", Value::String(Base64Encode(rawIssuer, B64::Std)))
      .Add("RawSubject", Value::String(Base64Encode(rawSubject, B64::Std)))
      .Add("RawSubjectPublicKeyInfo", Value::String(Base64Encode(rawSPKI, B64::Std)))
      .Add("RawTBSCertificate", Value::String(Base64Encode(rawTBS, B64::Std)))
      .Add("RequireExplicitPolicy", Value::Int(f.requireExplicit))
      .Add("RequireExplicitPolicyZero", Value::Bool(f.requireExplicitZero))
      .Add("SerialNumber", Value::Number(serial))
      .Add("Signature", Value::String(Base64Encode(sig, B64::Std)))
      .Add("SignatureAlgorithm", Value::Int(sigAlg))
      .Add("Subject", subject.Build())
      .Add("SubjectKeyId", BytesOrNull(f.hasSkid, f.skid));
  // Added on request only, so that other callers get a record with just Go's fields.
  if (uriStrings) o.Add("URIStrings", StrArray(f.san.uriStrings));
  o.Add("URIs", Arr(f.san.uris))
      .Add("UnhandledCriticalExtensions", Arr(f.unhandled))
      .Add("UnknownExtKeyUsage", Arr(f.unknownEku))
      .Add("Version", Value::Int(version));
  // The copy of the raw DER lets VerifyChain hand the same bytes to OpenSSL.
  return ParsedCert{o.Build(), std::string(raw)};
}

}  // namespace

tarqo::Result<std::vector<ParsedCert>> ParseCertificates(std::string_view der, bool uriStrings) {
  std::vector<ParsedCert> out;
  // Certificates may follow one another directly. One that fails makes the whole call fail, and
  // empty input gives an empty list. The loop ends because a successful ParseOne has removed at
  // least one element.
  while (!der.empty()) {
    TARQO_ASSIGN_OR_RETURN(ParsedCert c, ParseOne(&der, uriStrings));
    out.push_back(std::move(c));
  }
  return out;
}

tarqo::Result<Value> ParseCertificateRequest(std::string_view der) {
  DerReader top(der);
  std::string_view content, raw;
  if (!top.Read(tag::Sequence, &content, &raw)) return Asn1SequenceError(der, "certificateRequest");
  if (!top.Empty()) return Err("asn1: syntax error: trailing data");
  DerReader in(content);
  std::string_view tbsContent, rawTBS;
  if (in.Empty()) return Err("asn1: syntax error: sequence truncated");
  if (!in.Read(tag::Sequence, &tbsContent, &rawTBS)) return Asn1SequenceError(in.Remaining(), "tbsCertificateRequest");
  DerReader tbs(tbsContent);
  std::string_view c;
  int64_t version = 0;
  // The version is kept as written, unlike in a certificate, where one is added.
  if (!tbs.Read(tag::Integer, &c) || !ParseSmallInt(c, &version)) return Err("asn1: structure error: tags don't match");
  std::string_view subjContent, rawSubject;
  uint8_t st;
  if (!tbs.ReadAny(&st, &subjContent, &rawSubject)) return Err("asn1: syntax error: data truncated");
  std::string_view spkiContent, rawSPKI;
  if (!tbs.Read(tag::Sequence, &spkiContent, &rawSPKI)) return Err("asn1: structure error: tags don't match");
  DerReader spki(spkiContent);
  std::string_view pkAI;
  OID pkOID;
  std::string_view pkParams;
  if (!spki.Read(tag::Sequence, &pkAI)) return Err("asn1: structure error: tags don't match");
  if (Error e = ParseAI(pkAI, &pkOID, &pkParams)) return e;
  int pkAlg = PublicKeyAlgorithmOf(pkOID);
  std::string_view attrs;
  bool hasAttrs = false;
  if (!tbs.ReadOptional(tag::Ctx(0), &attrs, &hasAttrs)) return Err("asn1: structure error: tags don't match");
  std::string_view sigAI;
  OID sigOID;
  std::string_view sigParams;
  if (!in.Read(tag::Sequence, &sigAI)) return Err("asn1: structure error: tags don't match");
  if (Error e = ParseAI(sigAI, &sigOID, &sigParams)) return e;
  std::string sig;
  int unused = 0;
  if (!in.Read(tag::BitString, &c) || !ParseBitString(c, &sig, &unused))
    return Err("asn1: structure error: tags don't match");

  TARQO_ASSIGN_OR_RETURN(Value publicKey, PublicKeyValue(pkAlg, rawSPKI));
  Name subject;
  // A non-strict parse: attribute values that are not strings are decoded by AnyValue and do not
  // fail the request.
  if (ParseName(rawSubject, false, &subject)) return Err("asn1: structure error: tags don't match");

  std::vector<Term> attributes, extensions;
  SANs san;
  DerReader ra(attrs);
  // Without attributes the view is empty and the loop does not run. An attribute that does not
  // have the expected shape is skipped, while a malformed extension inside an extension request
  // fails the call.
  while (!ra.Empty()) {
    std::string_view a;
    if (!ra.Read(tag::Sequence, &a)) break;
    DerReader rat(a);
    std::string_view oc, set;
    OID type;
    if (!rat.Read(tag::OID, &oc) || !ParseOID(oc, &type) || !rat.Read(tag::Set, &set)) continue;
    // Values: a SET OF (SET OF AttributeTypeAndValue).
    std::vector<Term> values;
    bool ok = true;
    DerReader rv(set);
    while (!rv.Empty() && ok) {
      std::string_view inner;
      // Read consumes nothing when the tag differs, so trying SET and then SEQUENCE works on the
      // same element. SEQUENCE lets an extension request pass: each extension reads as an OID plus
      // its next element, which is the critical flag when there is one.
      if (!rv.Read(tag::Set, &inner) && !rv.Read(tag::Sequence, &inner)) {
        ok = false;
        break;
      }
      std::vector<Term> atvs;
      DerReader ri(inner);
      while (!ri.Empty()) {
        std::string_view atv, toc;
        OID at;
        if (!ri.Read(tag::Sequence, &atv)) {
          ok = false;
          break;
        }
        DerReader rt(atv);
        uint8_t vt;
        std::string_view vc, vf;
        if (!rt.Read(tag::OID, &toc) || !ParseOID(toc, &at) || !rt.ReadAny(&vt, &vc, &vf)) {
          ok = false;
          break;
        }
        atvs.emplace_back(ObjBuilder().Add("Type", OIDValue(at)).Add("Value", AnyValue(vt, vc, vf)).Build());
      }
      values.emplace_back(Value::Array(std::move(atvs)));
    }
    if (ok) attributes.emplace_back(ObjBuilder().Add("Type", OIDValue(type)).Add("Value", Value::Array(values)).Build());
    // Extension requests.
    if (!OIDIs(type, {1, 2, 840, 113549, 1, 9, 14})) continue;
    // A fresh reader goes back to the start of the set, since rv has already consumed it. Just the
    // first value is searched for extensions.
    DerReader rs(set);
    std::string_view first;
    if (!rs.Read(tag::Sequence, &first)) continue;
    DerReader re(first);
    while (!re.Empty()) {
      std::string_view ext, ev;
      OID id;
      bool critical = false;
      if (!re.Read(tag::Sequence, &ext)) break;
      if (ParseExtension(ext, &id, &critical, &ev)) return Err("asn1: structure error: tags don't match");
      extensions.emplace_back(ExtensionValue(id, critical, ev));
      // Of the extensions, only the subject alternative names are interpreted; names from repeated
      // ones add up in `san`. The others appear as raw bytes.
      if (OIDIs(id, {2, 5, 29, 17}))
        if (Error e = ParseSAN(ev, &san)) return e;
    }
  }
  if (unused) sig.clear();
  return ObjBuilder()
      .Add("Attributes", Value::Array(attributes))
      .Add("DNSNames", StrArray(san.dns))
      .Add("EmailAddresses", StrArray(san.emails))
      .Add("Extensions", Arr(extensions))
      .Add("ExtraExtensions", Value::Null())
      .Add("IPAddresses", Arr(san.ips))
      .Add("PublicKey", publicKey)
      .Add("PublicKeyAlgorithm", Value::Int(pkAlg))
      .Add("Raw", Value::String(Base64Encode(raw, B64::Std)))
      .Add("RawSubject", Value::String(Base64Encode(rawSubject, B64::Std)))
      .Add("RawSubjectPublicKeyInfo", Value::String(Base64Encode(rawSPKI, B64::Std)))
      .Add("RawTBSCertificateRequest", Value::String(Base64Encode(rawTBS, B64::Std)))
      .Add("Signature", Value::String(Base64Encode(sig, B64::Std)))
      .Add("SignatureAlgorithm", Value::Int(SignatureAlgorithmOf(sigOID, sigParams)))
      .Add("Subject", subject.Build())
      .Add("URIs", Arr(san.uris))
      .Add("Version", Value::Int(version))
      .Build();
}

// --- chain verification --------------------------------------------------------

int ExtKeyUsageByName(std::string_view name) {
  // The names must match exactly, and an unknown one gives -1. Since 0 stands for any usage, it
  // could not serve as the failure value.
  static const std::pair<const char*, int> names[] = {
      {"KeyUsageAny", 0},
      {"KeyUsageServerAuth", 1},
      {"KeyUsageClientAuth", 2},
      {"KeyUsageCodeSigning", 3},
      {"KeyUsageEmailProtection", 4},
      {"KeyUsageIPSECEndSystem", 5},
      {"KeyUsageIPSECTunnel", 6},
      {"KeyUsageIPSECUser", 7},
      {"KeyUsageTimeStamping", 8},
      {"KeyUsageOCSPSigning", 9},
      {"KeyUsageMicrosoftServerGatedCrypto", 10},
      {"KeyUsageNetscapeServerGatedCrypto", 11},
      {"KeyUsageMicrosoftCommercialCodeSigning", 12},
      {"KeyUsageMicrosoftKernelCodeSigning", 13},
  };
  for (const auto& [n, v] : names)
    if (name == n) return v;
  return -1;
}

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
struct StackFree {
  // Frees the stack but not the certificates on it, which belong to `xs` in VerifyChain.
  // sk_X509_pop_free would release them twice.
  void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};

// The extended key usages of a certificate record: the known numbers and
// whether it has any (known or not).
void EKUOf(const Value& cert, std::vector<int64_t>* known, bool* any) {
  known->clear();
  *any = false;
  // Reads the record by the field names that ParseOne writes, so renaming a field there would make
  // certificates look unrestricted here. Empty lists are null in the record, hence the array
  // tests.
  const Term* e = cert.Get(Value::String("ExtKeyUsage"));
  if (e && e->value.Is(Kind::Array))
    for (const Term& t : e->value.Elems())
      if (auto i = t.value.AsInt64()) known->push_back(*i);
  const Term* u = cert.Get(Value::String("UnknownExtKeyUsage"));
  *any = !known->empty() || (u && u->value.Is(Kind::Array) && u->value.Len() > 0);
}

// Go's checkChainForKeyUsage.
bool ChainAllowsUsages(const std::vector<const Value*>& chain, std::vector<int> usages) {
  // A request for any usage needs no look at the chain.
  for (int u : usages)
    if (u == 0) return true;
  size_t remaining = usages.size();
  std::vector<bool> gone(usages.size(), false);
  // Goes from the root end to the leaf and strikes out each requested usage that a certificate
  // does not allow. A certificate without usages, or with number 0 among them, strikes nothing.
  // With 1 and 2 requested, an intermediate that allows only 1 strikes 2, and a leaf that allows
  // only 2 then strikes 1, so the chain fails.
  for (size_t i = chain.size(); i-- > 0;) {
    std::vector<int64_t> eku;
    bool has;
    EKUOf(*chain[i], &eku, &has);
    if (!has) continue;
    bool anyUsage = false;
    for (int64_t e : eku)
      if (e == 0) anyUsage = true;
    if (anyUsage) continue;
    for (size_t k = 0; k < usages.size(); k++) {
      if (gone[k]) continue;
      bool found = false;
      for (int64_t e : eku) {
        // Numbers 10 and 11, the two server gated crypto usages, also satisfy a request for server
        // authentication.
        if (e == usages[k] || (usages[k] == 1 && (e == 10 || e == 11))) found = true;
      }
      if (!found) {
        gone[k] = true;
        remaining--;
        if (remaining == 0) return false;
      }
    }
  }
  return true;
}

}  // namespace

Error VerifyChain(const std::vector<ParsedCert>& all, size_t rootCount, const VerifyOptions& opts,
                  std::vector<size_t>* chain) {
  const Error unknownAuthority = Err("x509: certificate signed by unknown authority");
  // `all` holds the roots first, then the intermediates, and the leaf last. Without a leaf, or
  // without a source of roots, there is nothing to verify. The sum keeps the test right for an
  // empty list, where size() - 1 would wrap.
  if (all.size() < rootCount + 1 || (rootCount == 0 && !opts.systemRoots)) return unknownAuthority;
  // Declared first and so destroyed last: the stack and the context borrow these certificates,
  // while the store takes references of its own.
  std::vector<std::unique_ptr<X509, X509Free>> xs;
  for (const auto& c : all) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(c.der.data());
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(c.der.size()));
    if (!x) return Err("x509: malformed certificate");
    xs.emplace_back(x);
  }
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  if (opts.systemRoots) X509_STORE_set_default_paths(store.get());
  for (size_t i = 0; i < rootCount; i++) X509_STORE_add_cert(store.get(), xs[i].get());
  std::unique_ptr<STACK_OF(X509), StackFree> untrusted(sk_X509_new_null());
  // Covers what lies between the roots and the leaf. With rootCount 1 and 4 certificates, it
  // pushes 1 and 2, and 3 is the leaf. OpenSSL uses them to build the path but does not accept
  // them as roots.
  for (size_t i = rootCount; i + 1 < xs.size(); i++) sk_X509_push(untrusted.get(), xs[i].get());
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
  if (!X509_STORE_CTX_init(ctx.get(), store.get(), xs.back().get(), untrusted.get()))
    return Err("x509: cannot set up the verification");
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  // Extended key usages are checked below, as Go does.
  if (opts.currentTime) X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(*opts.currentTime));
  // An empty name leaves the host check out. Likewise, without currentTime OpenSSL uses the
  // present time.
  if (!opts.dnsName.empty()) X509_VERIFY_PARAM_set1_host(param, opts.dnsName.c_str(), opts.dnsName.size());
  if (X509_verify_cert(ctx.get()) != 1) {
    // Folds OpenSSL's many codes into Go's few messages: a missing issuer, an unexpected
    // self-signed certificate and a bad signature all read as an unknown authority. Other codes
    // keep OpenSSL's text.
    switch (int e = X509_STORE_CTX_get_error(ctx.get())) {
      case X509_V_ERR_CERT_HAS_EXPIRED:
      case X509_V_ERR_CERT_NOT_YET_VALID:
        return Err("x509: certificate has expired or is not yet valid");
      case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
      case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
      case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
      case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      case X509_V_ERR_CERT_SIGNATURE_FAILURE:
        return unknownAuthority;
      case X509_V_ERR_HOSTNAME_MISMATCH:
        return Err("x509: certificate is not valid for " + opts.dnsName);
      default:
        return Err(std::string("x509: ") + X509_verify_cert_error_string(e));
    }
  }
  // The context owns this list, so it is not freed here. It starts with the leaf.
  STACK_OF(X509)* got = X509_STORE_CTX_get0_chain(ctx.get());
  // Cleared only once OpenSSL has accepted the chain and filled before the usage check, so it can
  // hold indexes even though an error is returned.
  if (chain) chain->clear();
  // Values of system roots, which are not among `all`.
  std::vector<std::unique_ptr<ParsedCert>> outside;
  std::vector<const Value*> values;
  for (int i = 0; i < sk_X509_num(got); i++) {
    X509* x = sk_X509_value(got, i);
    size_t idx = all.size();
    for (size_t k = 0; k < xs.size(); k++)
      if (X509_cmp(xs[k].get(), x) == 0) {
        idx = k;
        if (k == xs.size() - 1 || k >= rootCount) break;
      }
    if (idx < all.size()) {
      if (chain) chain->push_back(idx);
      values.push_back(&all[idx].value);
      continue;
    }
    unsigned char* buf = nullptr;
    // i2d_X509 allocates the buffer because it gets a null pointer, and OPENSSL_free releases it.
    // The certificate is then parsed again, since the usage check works on records. It gets no
    // entry in `chain`, which can therefore be shorter than the verified chain.
    int len = i2d_X509(x, &buf);
    if (len <= 0) return unknownAuthority;
    std::string der(reinterpret_cast<char*>(buf), static_cast<size_t>(len));
    OPENSSL_free(buf);
    auto parsed = ParseCertificates(der, false);
    if (!parsed.ok() || parsed->size() != 1) return unknownAuthority;
    outside.push_back(std::make_unique<ParsedCert>(std::move((*parsed)[0])));
    values.push_back(&outside.back()->value);
  }
  std::vector<int> usages = opts.keyUsages;
  // Go takes an empty list to mean server authentication, number 1. Without this line
  // ChainAllowsUsages would accept any chain.
  if (usages.empty()) usages.push_back(1);
  if (!ChainAllowsUsages(values, usages)) return Err("x509: certificate specifies an incompatible key usage");
  return {};
}

tarqo::Result<PKey> CertificatePublicKey(const ParsedCert& cert) {
  // Takes the key from the record and not from the DER, so it depends on the field that ParseOne
  // writes. A missing or non-text field is an error.
  const Term* spki = cert.value.Get(Value::String("RawSubjectPublicKeyInfo"));
  if (!spki || !spki->value.Is(Kind::String)) return Err("x509: certificate without public key");
  auto der = Base64Decode(spki->value.Str(), B64::Std);
  if (!der.ok()) return der.error();
  return ParsePKIXPublicKey(*der);
}

}  // namespace rego::cryptoutil
