// SPDX-License-Identifier: Apache-2.0
#include "keyset_reader.h"

#include <stdexcept>

#include "run.h"

namespace test {

namespace {

struct Element {
  unsigned char tag;
  size_t start;    // of the tag
  size_t content;  // of the content
  size_t len;      // of the content
  size_t end() const { return content + len; }
};

Element element_at(const std::string &der, size_t pos) {
  if (pos + 2 > der.size()) {
    throw std::runtime_error("truncated DER");
  }
  Element e{static_cast<unsigned char>(der[pos]), pos, pos + 2, 0};
  unsigned char first = static_cast<unsigned char>(der[pos + 1]);
  if (first < 0x80) {
    e.len = first;
  } else {
    size_t count = first & 0x7f;
    if (count == 0 || count > 4 || pos + 2 + count > der.size()) {
      throw std::runtime_error("bad DER length");
    }
    for (size_t i = 0; i < count; i++) {
      e.len = (e.len << 8) | static_cast<unsigned char>(der[pos + 2 + i]);
    }
    e.content += count;
  }
  if (e.end() > der.size()) {
    throw std::runtime_error("DER element past the end");
  }
  return e;
}

// The elements directly inside |parent|.
std::vector<Element> children(const std::string &der, const Element &parent) {
  std::vector<Element> out;
  for (size_t pos = parent.content; pos < parent.end();) {
    Element e = element_at(der, pos);
    out.push_back(e);
    pos = e.end();
  }
  return out;
}

Element expect(const Element &e, unsigned char tag) {
  if (e.tag != tag) {
    throw std::runtime_error("unexpected DER tag");
  }
  return e;
}

// The two PathOrObjects of the token: private keys, then certificates.
std::vector<Element> object_lists(const std::string &der) {
  Element top = expect(element_at(der, 0), 0x30);
  Element content = expect(children(der, top).at(1), 0xA0);
  Element token = expect(children(der, content).at(0), 0x30);
  Element objects = expect(children(der, token).at(1), 0x30);
  std::vector<Element> lists = children(der, objects);
  expect(lists.at(0), 0xA0);
  expect(lists.at(1), 0xA4);
  return lists;
}

}  // namespace

std::string der_length(size_t len) {
  std::string out;
  if (len < 0x80) {
    out.push_back(static_cast<char>(len));
    return out;
  }
  std::string bytes;
  for (size_t v = len; v > 0; v >>= 8) {
    bytes.insert(bytes.begin(), static_cast<char>(v & 0xff));
  }
  out.push_back(static_cast<char>(0x80 | bytes.size()));
  return out + bytes;
}

std::string der_tlv(unsigned char tag, const std::string &contents) {
  return std::string(1, static_cast<char>(tag)) + der_length(contents.size()) + contents;
}

std::string cms_envelope(const std::string &keyset) {
  Element keys = object_lists(keyset).at(0);
  Element list = expect(children(keyset, keys).at(0), 0xA0);
  Element key_object = expect(children(keyset, list).at(0), 0x30);
  Element type_attributes = expect(children(keyset, key_object).at(2), 0xA1);
  Element rsa_attributes = expect(children(keyset, type_attributes).at(0), 0x30);
  Element enveloped = expect(children(keyset, rsa_attributes).at(0), 0xA2);
  std::string sequence = keyset.substr(enveloped.start, enveloped.end() - enveloped.start);
  sequence[0] = 0x30;
  const std::string kEnvelopedDataOid("\x06\x09\x2A\x86\x48\x86\xF7\x0D\x01\x07\x03", 11);
  return der_tlv(0x30, kEnvelopedDataOid + der_tlv(0xA0, sequence));
}

std::vector<std::string> stored_certificates(const std::string &keyset) {
  Element certs = object_lists(keyset).at(1);
  Element list = expect(children(keyset, certs).at(0), 0xA0);
  std::vector<std::string> out;
  for (const Element &object : children(keyset, list)) {
    Element type_attributes = expect(children(keyset, object).at(2), 0xA1);
    Element attributes = expect(children(keyset, type_attributes).at(0), 0x30);
    Element direct = expect(children(keyset, attributes).at(0), 0xA0);
    Element cert = expect(children(keyset, direct).at(0), 0x30);
    out.push_back(keyset.substr(cert.start, cert.end() - cert.start));
  }
  return out;
}

std::vector<std::string> decrypt_stored_key(const std::string &keyset, const std::string &password,
                                            const std::string &scratch) {
  std::string envelope = scratch + "/envelope.der";
  std::string plain = scratch + "/plain.der";
  write_file(envelope, cms_envelope(keyset));
  RunRequest request;
  request.program = "/usr/bin/openssl";
  request.argv0 = "openssl";
  request.args = {"cms",    "-decrypt", "-binary", "-inform",        "DER",   "-in",
                  envelope, "-out",     plain,     "-pwri_password", password};
  RunResult result = run(request);
  if (result.exit_status != 0) {
    throw std::runtime_error("openssl cms -decrypt failed: " + result.err);
  }
  std::string der = read_file(plain);
  Element sequence = expect(element_at(der, 0), 0x30);
  std::vector<std::string> out;
  unsigned char tag = 0x80;
  for (const Element &e : children(der, sequence)) {
    expect(e, tag++);
    std::string value = der.substr(e.content, e.len);
    // Minimal INTEGERs carry a leading zero only to keep the sign positive.
    if (value.size() > 1 && value[0] == '\0') {
      value.erase(0, 1);
    }
    out.push_back(value);
  }
  return out;
}

}  // namespace test
