package t
r0 if { abs(null) }
r4 if { array.concat(null, null) }
r5 if { array.flatten(null) }
r6 if { array.reverse(null) }
r7 if { array.slice(null, null, null) }
r9 if { base64.decode(null) }
r10 if { base64.encode(null) }
r11 if { base64.is_valid(null) }
r12 if { base64url.decode(null) }
r13 if { base64url.encode(null) }
r14 if { base64url.encode_no_pad(null) }
r15 if { bits.and(null, null) }
r16 if { bits.lsh(null, null) }
r17 if { bits.negate(null) }
r18 if { bits.or(null, null) }
r19 if { bits.rsh(null, null) }
r20 if { bits.xor(null, null) }
r27 if { ceil(null) }
r28 if { concat(null, null) }
r29 if { contains(null, null) }
r30 if { count(null) }
r31 if { crypto.hmac.equal(null, null) }
r32 if { crypto.hmac.md5(null, null) }
r33 if { crypto.hmac.sha1(null, null) }
r34 if { crypto.hmac.sha256(null, null) }
r35 if { crypto.hmac.sha512(null, null) }
r36 if { crypto.md5(null) }
r37 if { crypto.parse_private_keys(null) }
r38 if { crypto.sha1(null) }
r39 if { crypto.sha256(null) }
r40 if { crypto.x509.parse_and_verify_certificates(null) }
r41 if { crypto.x509.parse_and_verify_certificates_with_options(null, null) }
r42 if { crypto.x509.parse_certificate_request(null) }
r43 if { crypto.x509.parse_certificates(null) }
r44 if { crypto.x509.parse_keypair(null, null) }
r45 if { crypto.x509.parse_rsa_private_key(null) }
r47 if { endswith(null, null) }
r50 if { floor(null) }
r51 if { format_int(null, null) }
r52 if { glob.match(null, null, null) }
r53 if { glob.quote_meta(null) }
r54 if { graph.reachable(null, null) }
r55 if { graph.reachable_paths(null, null) }
r64 if { hex.decode(null) }
r65 if { hex.encode(null) }
r66 if { http.send(null) }
r67 if { indexof(null, null) }
r68 if { indexof_n(null, null) }
r74 if { intersection(null) }
r75 if { io.jwt.decode(null) }
r76 if { io.jwt.decode_verify(null, null) }
r77 if { io.jwt.encode_sign(null, null, null) }
r78 if { io.jwt.encode_sign_raw(null, null, null) }
r79 if { io.jwt.verify_eddsa(null, null) }
r80 if { io.jwt.verify_es256(null, null) }
r81 if { io.jwt.verify_es384(null, null) }
r82 if { io.jwt.verify_es512(null, null) }
r83 if { io.jwt.verify_hs256(null, null) }
r84 if { io.jwt.verify_hs384(null, null) }
r85 if { io.jwt.verify_hs512(null, null) }
r86 if { io.jwt.verify_ps256(null, null) }
r87 if { io.jwt.verify_ps384(null, null) }
r88 if { io.jwt.verify_ps512(null, null) }
r89 if { io.jwt.verify_rs256(null, null) }
r90 if { io.jwt.verify_rs384(null, null) }
r91 if { io.jwt.verify_rs512(null, null) }
r92 if { is_array(null) }
r93 if { is_boolean(null) }
r94 if { is_null(null) }
r95 if { is_number(null) }
r96 if { is_object(null) }
r97 if { is_set(null) }
r98 if { is_string(null) }
r99 if { json.filter(null, null) }
r100 if { json.is_valid(null) }
r101 if { json.marshal(null) }
r102 if { json.marshal_with_options(null, null) }
r103 if { json.match_schema(null, null) }
r104 if { json.patch(null, null) }
r105 if { json.remove(null, null) }
r106 if { json.unmarshal(null) }
r107 if { json.verify_schema(null) }
r108 if { lower(null) }
r111 if { max(null) }
r112 if { min(null) }
r116 if { net.cidr_contains(null, null) }
r117 if { net.cidr_contains_matches(null, null) }
r118 if { net.cidr_expand(null) }
r119 if { net.cidr_intersects(null, null) }
r120 if { net.cidr_is_valid(null) }
r121 if { net.cidr_merge(null) }
r123 if { net.lookup_ip_addr(null) }
r124 if { numbers.range(null, null) }
r125 if { numbers.range_step(null, null, null) }
r126 if { object.filter(null, null) }
r127 if { object.get(null, null, null) }
r128 if { object.keys(null) }
r129 if { object.remove(null, null) }
r130 if { object.subset(null, null) }
r131 if { object.union(null, null) }
r132 if { object.union_n(null) }
r137 if { product(null) }
r138 if { providers.aws.sign_req(null, null, null) }
r139 if { rand.intn(null, null) }
r141 if { regex.find_all_string_submatch_n(null, null, null) }
r142 if { regex.find_n(null, null, null) }
r143 if { regex.globs_match(null, null) }
r144 if { regex.is_valid(null) }
r145 if { regex.match(null, null) }
r146 if { regex.replace(null, null, null) }
r147 if { regex.split(null, null) }
r148 if { regex.template_match(null, null, null, null) }
r151 if { rego.parse_module(null, null) }
r153 if { replace(null, null, null) }
r154 if { round(null) }
r155 if { semver.compare(null, null) }
r156 if { semver.is_valid(null) }
r158 if { sort(null) }
r159 if { split(null, null) }
r160 if { sprintf(null, null) }
r161 if { startswith(null, null) }
r162 if { strings.any_prefix_match(null, null) }
r163 if { strings.any_suffix_match(null, null) }
r164 if { strings.count(null, null) }
r166 if { strings.replace_n(null, null) }
r167 if { strings.reverse(null) }
r168 if { strings.split_n(null, null, null) }
r169 if { substring(null, null, null) }
r170 if { sum(null) }
r171 if { time.add_date(null, null, null, null) }
r172 if { time.clock(null) }
r173 if { time.date(null) }
r174 if { time.diff(null, null) }
r175 if { time.format(null) }
r177 if { time.parse_duration_ns(null) }
r178 if { time.parse_ns(null, null) }
r179 if { time.parse_rfc3339_ns(null) }
r180 if { time.weekday(null) }
r181 if { to_number(null) }
r183 if { trim(null, null) }
r184 if { trim_left(null, null) }
r185 if { trim_prefix(null, null) }
r186 if { trim_right(null, null) }
r187 if { trim_space(null) }
r188 if { trim_suffix(null, null) }
r189 if { type_name(null) }
r190 if { union(null) }
r191 if { units.parse(null) }
r192 if { units.parse_bytes(null) }
r193 if { upper(null) }
r194 if { uri.is_valid(null) }
r195 if { uri.parse(null) }
r196 if { urlquery.decode(null) }
r197 if { urlquery.decode_object(null) }
r198 if { urlquery.encode(null) }
r199 if { urlquery.encode_object(null) }
r200 if { uuid.parse(null) }
r201 if { uuid.rfc4122(null) }
r203 if { yaml.is_valid(null) }
r204 if { yaml.marshal(null) }
r205 if { yaml.unmarshal(null) }
