#!/usr/bin/env python3
"""Writes the expected results of the crypto, JWT, AWS signing and GraphQL
built-in cases below by running the reference Rego engine (`opa eval`, the
oracle; never needed by the build or the tests):

    python3 generate.py [path/to/opa]

Each case evaluates `x := <expr>` with input.json as input; the golden keeps
the value of x, or the error message with strict built-in errors.
"""
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
OPA = sys.argv[1] if len(sys.argv) > 1 else os.path.expanduser("~/go/bin/opa")


def read(name):
    with open(os.path.join(HERE, "keys", name)) as f:
        return f.read()


def input_doc():
    doc = {n[:-4]: read(n) for n in sorted(os.listdir(os.path.join(HERE, "keys"))) if n.endswith(".pem")}
    doc["schema"] = SCHEMA
    return doc


SCHEMA = """
"The schema" schema { query: Query mutation: Mutation }
type Query {
  "field desc" hero(id: ID! = "x", ep: Episode): Character @deprecated
  human(id: ID!): Human
  search(text: String, filter: Filter): [SearchResult]
  pet: Pet
  num(i: Int, f: Float, b: Boolean, s: String, l: [Int!]): Int
}
type Mutation { add(x: Int!): Int }
interface Character { name: String id: ID! }
type Human implements Character { name: String id: ID! height: Float }
type Droid implements Character { name: String id: ID! primaryFunction: String }
union SearchResult = Human | Droid
interface Pet { name: String }
type Dog implements Pet { name: String barks: Boolean }
enum Episode { NEWHOPE EMPIRE JEDI @deprecated }
input Filter { a: Int = 1, b: [String!], c: Int! }
scalar Date
directive @key(fields: String!) repeatable on OBJECT | INTERFACE
extend type Query { extra: Int }
"""

HS = '{"kty": "oct", "k": "c2VjcmV0"}'

CASES = {
    "crypto": [
        'crypto.md5("abc")',
        'crypto.sha1("abc")',
        'crypto.sha256("")',
        'crypto.hmac.md5("x", "k")',
        'crypto.hmac.sha1("x", "k")',
        'crypto.hmac.sha256("x", "k")',
        'crypto.hmac.sha512("x", "k")',
        'crypto.hmac.equal("abc", "abc")',
        'crypto.hmac.equal("abc", "abd")',
        'crypto.x509.parse_certificates(input.chain)',
        'crypto.x509.parse_certificates(base64.encode(input.leaf))',
        'crypto.x509.parse_certificates("foobar")',
        'crypto.x509.parse_certificates("YmFkc3RyaW5n")',
        'crypto.x509.parse_certificates("")',
        'crypto.x509.parse_certificates(base64.encode("-----BEGIN FOO-----\\nYmFk\\n-----END FOO-----\\n"))',
        '[v, [c.Subject.CommonName | some c in cs]] if [v, cs] := crypto.x509.parse_and_verify_certificates(input.chain)',
        'crypto.x509.parse_and_verify_certificates_with_options(input.chain, {"KeyUsages": ["KeyUsageClientAuth"], "DNSName": "leaf.example.com", "CurrentTime": 4102444800000000000})',
        'crypto.x509.parse_and_verify_certificates_with_options(input.chain, {"KeyUsages": ["KeyUsageAny"], "DNSName": "other.example.com", "CurrentTime": 4102444800000000000})',
        'crypto.x509.parse_and_verify_certificates_with_options(input.chain, {"KeyUsages": ["KeyUsageAny"], "CurrentTime": 1000000000000000000})',
        'crypto.x509.parse_and_verify_certificates_with_options(input.chain, {"KeyUsages": ["KeyUsageAny", "Nope"]})',
        'crypto.x509.parse_and_verify_certificates_with_options(input.chain, {"Foo": 1})',
        'crypto.x509.parse_certificate_request(input.csr)',
        'crypto.x509.parse_certificate_request("YmFkc3RyaW5n")',
        'crypto.x509.parse_keypair(input.leaf, input.rsa)',
        'crypto.x509.parse_keypair(input.leaf, input.ec256)',
        'crypto.x509.parse_keypair(input.rsa, input.rsa)',
        'crypto.x509.parse_rsa_private_key(input.rsa)',
        'crypto.x509.parse_rsa_private_key(input.ec256)',
        'crypto.x509.parse_rsa_private_key(input.ed25519)',
        'crypto.parse_private_keys(concat("", [input.rsa, input.rsa_pkcs8, input.ec384, input.ed25519]))',
        'crypto.parse_private_keys("-----BEGIN EC PRIVATE KEY-----\\nYmFk\\n-----END EC PRIVATE KEY-----\\n")',
        'crypto.parse_private_keys("nope")',
    ],
    "jwt": [
        'io.jwt.encode_sign({"alg": "HS256", "typ": "JWT"}, {"iss": "me", "n": 1.50, "s": {"a"}}, %s)' % HS,
        'io.jwt.encode_sign({"alg": "RS512"}, {"a": 1}, crypto.x509.parse_rsa_private_key(input.rsa))',
        'io.jwt.encode_sign({"alg": "EdDSA"}, {"a": 1}, crypto.x509.parse_rsa_private_key(input.ed25519))',
        'io.jwt.encode_sign({"alg": "none"}, {}, %s)' % HS,
        'io.jwt.encode_sign({"alg": "RS256"}, {}, %s)' % HS,
        'io.jwt.encode_sign({"alg": "ES256"}, {}, crypto.x509.parse_rsa_private_key(input.rsa))',
        'io.jwt.encode_sign({"alg": "HS256"}, {}, {"kty": "RSA"})',
        'io.jwt.encode_sign_raw("{\\"alg\\":\\"HS256\\",", "{}", json.marshal(%s))' % HS,
        'io.jwt.encode_sign_raw("{\\"alg\\":\\"HS256\\"}", "not json", json.marshal(%s))' % HS,
        'io.jwt.encode_sign_raw("{\\"alg\\":\\"HS256\\",\\"typ\\":\\"text\\"}", "not json", json.marshal(%s))' % HS,
        # Signatures made here and checked with the public keys.
        '[io.jwt.verify_rs256(t, input.rsa_pub), io.jwt.verify_rs384(t, input.rsa_pub)] if t := io.jwt.encode_sign({"alg": "RS256"}, {"a": 1}, crypto.x509.parse_rsa_private_key(input.rsa))',
        '[io.jwt.verify_ps256(t, input.rsa_pub), io.jwt.verify_rs256(t, input.rsa_pub)] if t := io.jwt.encode_sign({"alg": "PS256"}, {"a": 1}, crypto.x509.parse_rsa_private_key(input.rsa))',
        '[io.jwt.verify_es256(t, input.ec256_pub), io.jwt.verify_es256(t, input.ec384_pub)] if t := io.jwt.encode_sign({"alg": "ES256"}, {"a": 1}, crypto.x509.parse_rsa_private_key(input.ec256))',
        'io.jwt.verify_es384(t, input.ec384_pub) if t := io.jwt.encode_sign({"alg": "ES384"}, {"a": 1}, crypto.x509.parse_rsa_private_key(input.ec384))',
        'io.jwt.verify_es512(t, input.ec521_pub) if t := io.jwt.encode_sign({"alg": "ES512"}, {"a": 1}, crypto.x509.parse_rsa_private_key(input.ec521))',
        'io.jwt.verify_eddsa(t, input.ed25519_pub) if t := io.jwt.encode_sign({"alg": "EdDSA"}, {"a": 1}, crypto.x509.parse_rsa_private_key(input.ed25519))',
        'io.jwt.verify_rs256(t, input.leaf) if t := io.jwt.encode_sign({"alg": "RS256"}, {"a": 1}, crypto.x509.parse_rsa_private_key(input.rsa))',
        'io.jwt.decode_verify(t, {"cert": input.rsa_pub, "iss": "me", "aud": "you", "time": 1500000000000000000}) if t := io.jwt.encode_sign({"alg": "RS256"}, {"iss": "me", "aud": ["x", "you"], "exp": 1600000000, "nbf": 1400000000}, crypto.x509.parse_rsa_private_key(input.rsa))',
        'io.jwt.decode_verify(t, {"cert": input.rsa_pub, "time": 1700000000000000000}) if t := io.jwt.encode_sign({"alg": "RS256"}, {"exp": 1600000000}, crypto.x509.parse_rsa_private_key(input.rsa))',
        # An RSA public key is no HMAC secret, and "none" never verifies.
        'io.jwt.decode_verify(t, {"cert": input.rsa_pub}) if t := io.jwt.encode_sign({"alg": "HS256"}, {}, {"kty": "oct", "k": base64url.encode_no_pad(input.rsa_pub)})',
        'io.jwt.decode_verify("eyJhbGciOiJub25lIn0.eyJhIjoxfQ.", {"secret": ""})',
        # An empty secret counts as no key at all.
        'io.jwt.decode_verify(t, {"cert": input.rsa_pub, "secret": ""}) if t := io.jwt.encode_sign({"alg": "RS256"}, {"a": 1}, crypto.x509.parse_rsa_private_key(input.rsa))',
        'io.jwt.decode_verify(t, {"secret": "secret", "alg": "HS512"}) if t := io.jwt.encode_sign({"alg": "HS256"}, {}, %s)' % HS,
        'io.jwt.decode_verify("a.b.c", {"secret": "x", "cert": ""})',
        'io.jwt.decode_verify("a.b.c", {})',
        'io.jwt.decode_verify("a.b.c", {"secret": "x", "nope": 1})',
        'io.jwt.decode_verify("a.b.c", {"secret": "x", "time": -1})',
        'io.jwt.decode("eyJhbGciOiJIUzI1NiJ9.eyJhIjoxfQ.YWJj")',
        'io.jwt.decode("eyJhbGciOiJIUzI1NiJ9.e30gIA.YWJj")',
        'io.jwt.decode("eyJhbGciOiJIUzI1NiJ9.eyJhIjoxfXg.YWJj")',
        'io.jwt.decode("a.b")',
        'io.jwt.decode("ab")',
        'io.jwt.verify_rs256("a.b.cc", "{\\"kty\\":\\"RSA\\",\\"n\\":\\"AQAB\\"}")',
        'io.jwt.verify_rs256("a.b.cc", "{\\"keys\\":[{\\"kty\\":\\"foo\\"}]}")',
        'io.jwt.verify_rs256("a.b.cc", "junk")',
        'io.jwt.verify_rs256("a.b.cc", concat("", [input.rsa_pub, "x"]))',
        'io.jwt.verify_rs256("a.b.cc", "-----BEGIN CERT-----\\nYmFk\\n-----END CERT-----\\n")',
    ],
    "aws": [
        'providers.aws.sign_req({"method": "get", "url": "https://example.com/a%2Fb/c d?b=2&a=1", "headers": {"foo": "bar", "X-Up": " a  b "}, "body": {"x": {1, 2}}}, {"aws_access_key": "AK", "aws_secret_access_key": "SK", "aws_service": "s3", "aws_region": "eu-west-1", "aws_session_token": "TOK"}, 1451311705000000000)',
        'providers.aws.sign_req({"method": "post", "url": "https://example.com:8443/p", "raw_body": "hi", "headers": {"x-amz-content-sha256": "existing"}}, {"aws_access_key": "AK", "aws_secret_access_key": "SK", "aws_service": "execute-api", "aws_region": "us-east-1", "disable_payload_signing": true}, 0)',
        'providers.aws.sign_req({}, {}, 0)',
        'providers.aws.sign_req({"method": "get", "url": "http://x"}, {"aws_access_key": 1, "aws_secret_access_key": "SK", "aws_service": "s3", "aws_region": "r"}, 0)',
        'providers.aws.sign_req({"method": "get", "url": "http://x"}, {"aws_access_key": "AK", "aws_secret_access_key": "SK", "aws_service": "s3", "aws_region": "r"}, 1.5)',
        'providers.aws.sign_req({}, {"aws_access_key": "AK", "aws_secret_access_key": "SK", "aws_service": "s3", "aws_region": "r"}, 1.5)',
        'providers.aws.sign_req({"method": 1}, {"aws_access_key": "AK", "aws_secret_access_key": "SK", "aws_service": "s3", "aws_region": "r"}, 0)',
        'providers.aws.sign_req({"method": "get", "url": "http://x%zz", "headers": 1}, {"aws_access_key": "AK", "aws_secret_access_key": "SK", "aws_service": "s3", "aws_region": "r", "disable_payload_signing": 1}, 0)',
        'providers.aws.sign_req({"method": "get", "url": "http://x%zz"}, {"aws_access_key": "AK", "aws_secret_access_key": "SK", "aws_service": "s3", "aws_region": "r", "disable_payload_signing": 1}, 0)',
        'providers.aws.sign_req({"method": "get", "url": "http://x"}, {"aws_access_key": "AK", "aws_secret_access_key": "SK", "aws_service": "s3", "aws_region": "r", "disable_payload_signing": 1}, 0)',
    ],
    "template": [
        'strings.render_template("<no value> {{.a}} {{.b.c}} {{.n}}", {"n": 1.0})',
        'strings.render_template("{{.n}} {{.f}} {{.big}} {{printf \\"%T %v\\" .n .n}}", {"n": 1.50, "f": 1e3, "big": 100000000000000000000000})',
        'strings.render_template("{{.m}}|{{range $k, $v := .m}}{{$k}}={{$v}};{{end}}", {"m": {"z": [1, null], "a": {"b": true}}})',
        'strings.render_template("{{if eq .n \\"5\\"}}text{{end}} {{len .s}} {{index .l 1}} {{slice .s 1 3}}", {"n": 5, "s": "héllo", "l": ["a", "b"]})',
        'strings.render_template("{{.x", {})',
        'strings.render_template("{{.x.y}}", {"x": null})',
        'strings.render_template("{{add 1 2}}", {})',
        'strings.render_template("{{index .l 5}}", {"l": []})',
        'strings.render_template("{{.s}}", {"s": {1, 2}})',
    ],
    "graphql": [
        'graphql.parse_query(`query Q($a: Int = 1, $b: [String!]! @dir(x: 1)) @opdir { f1: field(arg: $a, s: "str", i: 12, fl: 1.5, b: true, n: null, e: ENUMV, l: [1, 2], o: {k: "v", k2: [$b]}) @skip(if: true) { sub ...Frag ... on T { x } ... @include(if: false) { y } } } fragment Frag on T @fd { z } mutation { m } subscription S { s }`)',
        'graphql.parse_schema(input.schema)',
        'graphql.parse_query(`{ a(x: """  block\n    indented\n  \\"""x\n""") }`)',
        'graphql.parse_query(`{`)',
        'graphql.parse_query(`fragment on on on { on }`)',
        'graphql.parse_query(`{ a(x: "abc) }`)',
        'graphql.parse_query(`{...{__typename{...{}}}}`)',
        'graphql.parse(`{ hero { name } }`, input.schema)',
        'graphql.parse(`{ hero { nme } }`, input.schema)',
        'graphql.parse(`{ pet { barks } }`, input.schema)',
        'graphql.parse(`{ num(i: 1.5, f: 1, b: 1, s: 2, l: [1, null]) }`, input.schema)',
        'graphql.parse(`{ hero(ep: NEWHOPEX) { name } }`, input.schema)',
        'graphql.parse(`{ search(filter: {c: 1, d: 2}) { __typename } }`, input.schema)',
        'graphql.parse(`query Q($x: Int) { hero(id: $x) { name } }`, input.schema)',
        'graphql.parse(`query Q($x: Int, $y: Int) { extra }`, input.schema)',
        'graphql.parse(`fragment A on Human { ...B } fragment B on Human { ...A } { hero { ...A } }`, input.schema)',
        'graphql.parse(`{ a: extra a: num }`, input.schema)',
        'graphql.parse(`{ extra @skip(if: true) @skip(if: false) }`, input.schema)',
        'graphql.parse(`{ a } { b }`, input.schema)',
        'graphql.parse(`subscription { a }`, input.schema)',
        'graphql.parse(`{ extra }`, `type Query { a: Foo }`)',
        'graphql.parse(`{ extra }`, `interface I { a: Int } type Query implements I { b: Int }`)',
        'graphql.parse(`{ extra }`, `type Query { __a: Int }`)',
        'graphql.parse_and_verify(`{ extra }`, input.schema)',
        'graphql.parse_and_verify(`{ nope }`, input.schema)',
        'graphql.is_valid(graphql.parse_query(`{ human(id: "1") { height } }`), graphql.parse_schema(input.schema))',
        'graphql.schema_is_valid(`type Query { a: Int } type Query { b: Int }`)',
        'graphql.schema_is_valid(input.schema)',
    ],
}


def module_for(expr):
    """The module the test compiles too: `x := A if { B }` for "A if B"."""
    if " if " in expr:
        head, body = expr.split(" if ", 1)
        return "package t\n\nx := %s if {\n\t%s\n}\n" % (head, body)
    return "package t\n\nx := %s\n" % expr


def run(expr, input_path):
    mpath = os.path.join(HERE, ".case.rego")
    with open(mpath, "w") as f:
        f.write(module_for(expr))
    args = [OPA, "eval", "--strict-builtin-errors", "-f", "json", "-i", input_path, "-d", mpath, "data.t.x"]
    out = subprocess.run(args, capture_output=True, text=True).stdout
    os.remove(mpath)
    d = json.loads(out)
    if "errors" in d:
        return {"want_error": d["errors"][0]["message"]}
    if not d.get("result"):
        return {"undefined": True}
    return {"want": d["result"][0]["expressions"][0]["value"]}


def main():
    inp = input_doc()
    input_path = os.path.join(HERE, "input.json")
    with open(input_path, "w") as f:
        json.dump(inp, f, indent=1, sort_keys=True)
        f.write("\n")
    for group, exprs in CASES.items():
        cases = []
        for e in exprs:
            c = {"expr": e}
            c.update(run(e, input_path))
            cases.append(c)
        with open(os.path.join(HERE, group + ".json"), "w") as f:
            json.dump(cases, f, indent=1)
            f.write("\n")


if __name__ == "__main__":
    main()
