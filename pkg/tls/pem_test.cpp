/*
 * Tests the PEM readers and LoadFiles against the throwaway certificates that PKITest provides.
 * Each test reads fixture files whole with Slurp, then feeds that text, or a damaged copy of it,
 * to the parser. The cases cover bundles of several certificates, text that holds no certificate
 * or key, and an encrypted key. They also check the message LoadFiles returns, which names the
 * variable and the file.
 */
#include "pkg/tls/pem.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "pkg/testing/certs.h"

namespace opsagent::tls {
namespace {

// A file that cannot be opened gives an empty string, not an error.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using PEMTest = testing::PKITest;

TEST_F(PEMTest, ReadsEveryCertificateOfABundle) {
  // The line between the two blocks shows that text outside the markers is skipped and that the
  // blocks keep their order: CA first, OtherCA second.
  std::string bundle = Slurp(pki->CA) + "comment between blocks\n" + Slurp(pki->OtherCA);
  auto [certs, err] = ParseCertificates(bundle);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(certs.size(), 2u);
  EXPECT_EQ(SubjectLine(certs[0].get()), "CN=opsagent test CA");
  EXPECT_EQ(SubjectLine(certs[1].get()), "CN=stranger CA");
  auto [client, cerr] = ParseCertificates(Slurp(pki->Client));
  ASSERT_FALSE(cerr);
  EXPECT_EQ(SubjectLine(client[0].get()), "O=opsagent tests,CN=agent-1");
}

TEST_F(PEMTest, RefusesWhatIsNotACertificateOrKey) {
  std::string cert = Slurp(pki->Server);
  // Keeps the first 60 and last 30 characters, so both markers survive but the body between them
  // is cut. The block is still found but fails to decode, giving "bad certificate: " rather than
  // "no PEM certificate found".
  std::string broken = cert.substr(0, 60) + cert.substr(cert.size() - 30);
  struct Case {
    std::string Text, Error;
  } cases[] = {
      {"", "no PEM certificate found"},
      {"hello\n", "no PEM certificate found"},
      {Slurp(pki->ServerKey), "no PEM certificate found"},
      {broken, "bad certificate: "},
  };
  for (const Case& c : cases) {
    auto [certs, err] = ParseCertificates(c.Text);
    ASSERT_TRUE(err) << c.Text;
    // Only the prefix is compared, because the rest of the message is OpenSSL's reason.
    EXPECT_EQ(err.Message().substr(0, c.Error.size()), c.Error);
    EXPECT_TRUE(certs.empty());
  }
  auto [key, kerr] = ParsePrivateKey(cert);
  ASSERT_TRUE(kerr);
  EXPECT_EQ(kerr.Message(), "no PEM private key found");
  std::string keyText = Slurp(pki->ServerKey);
  // The same cut as for the certificate, 40 leading and 30 trailing characters, keeps the markers
  // and breaks the body.
  auto [bad, berr] = ParsePrivateKey(keyText.substr(0, 40) + keyText.substr(keyText.size() - 30));
  ASSERT_TRUE(berr);
  EXPECT_EQ(berr.Message().substr(0, 17), "bad private key: ") << berr.Message();
  auto [good, gerr] = ParsePrivateKey(Slurp(pki->ServerKey));
  EXPECT_FALSE(gerr);
  EXPECT_NE(good, nullptr);
}

TEST_F(PEMTest, AnEncryptedKeyIsRefusedWithoutAPrompt) {
  auto [key, err] = ParsePrivateKey(Slurp(pki->ServerKey));
  ASSERT_FALSE(err);
  BIO* bio = BIO_new(BIO_s_mem());
  // Writes the key back under AES-128-CBC with a six-byte passphrase; 1 is success.
  ASSERT_EQ(PEM_write_bio_PrivateKey(bio, key.get(), EVP_aes_128_cbc(),
                                     reinterpret_cast<const unsigned char*>("secret"), 6, nullptr,
                                     nullptr),
            1);
  char* data = nullptr;
  // data points into the BIO's own buffer, so the string is copied out before BIO_free releases
  // it.
  long n = BIO_get_mem_data(bio, &data);
  std::string encrypted(data, static_cast<size_t>(n));
  BIO_free(bio);
  auto [none, eerr] = ParsePrivateKey(encrypted);
  ASSERT_TRUE(eerr);
  EXPECT_EQ(
      eerr.Message(),
      "the private key is encrypted: store it decrypted (openssl pkey -in KEY -out KEY.plain)");
}

TEST_F(PEMTest, LoadFilesNamesTheVariableAndTheFile) {
  std::string missing = dir->Path() + "/missing.pem";
  dir->Write("junk.pem", "junk\n");
  std::string junk = dir->Path() + "/junk.pem";
  struct Case {
    PEMFiles Files;
    std::string Error;
  } cases[] = {
      {{"CA_VAR", missing, "", "", "", ""},
       "CA_VAR " + missing + ": open: no such file or directory"},
      {{"CA_VAR", junk, "", "", "", ""}, "CA_VAR " + junk + ": no PEM certificate found"},
      {{"CA_VAR", pki->CA, "CERT_VAR", junk, "KEY_VAR", pki->ServerKey},
       "CERT_VAR " + junk + ": no PEM certificate found"},
      {{"CA_VAR", pki->CA, "CERT_VAR", pki->Server, "KEY_VAR", missing},
       "KEY_VAR " + missing + ": open: no such file or directory"},
      {{"CA_VAR", pki->CA, "CERT_VAR", pki->Server, "KEY_VAR", pki->ClientKey},
       "KEY_VAR " + pki->ClientKey + ": the key does not belong to the certificate in " +
           pki->Server},
      {{"CA_VAR", dir->Path(), "", "", "", ""}, "CA_VAR " + dir->Path() + ": read: is a directory"},
  };
  // The cases show the order of the checks: the CA file is read before the certificate, and the
  // certificate before the key. The key is then matched against the certificate, and a directory
  // fails at the read.
  for (const Case& c : cases) {
    CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    Error err = LoadFiles(ctx.get(), c.Files);
    ASSERT_TRUE(err) << c.Error;
    EXPECT_EQ(err.Message(), c.Error);
  }
  // A client certificate with its own key loads without error.
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  EXPECT_FALSE(LoadFiles(ctx.get(),
                         {"CA_VAR", pki->CA, "CERT_VAR", pki->Client, "KEY_VAR", pki->ClientKey}));
}

}  // namespace
}  // namespace opsagent::tls
