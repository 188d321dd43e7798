/*
 * Decodes padded base64 by handing whole four-character groups to OpenSSL, then trimming the bytes
 * that stand for padding.
 */
#include "awssdk/base64.h"

#include <openssl/evp.h>

namespace awssdk {

tarqo::Result<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return tarqo::Error::New("illegal base64 data: length is not a multiple of 4");
  std::string out(3 * text.size() / 4, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return tarqo::Error::New("illegal base64 data");
  // EVP_DecodeBlock counts padding as zero bytes: "YWI=" gives n = 3 and pad = 1, leaving "ab".
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad++;
  if (text.size() > 1 && text[text.size() - 2] == '=') pad++;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

}  // namespace awssdk
