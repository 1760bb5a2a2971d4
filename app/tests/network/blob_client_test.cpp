// Blob upload and download against a real relay, with parts tampered with on the relay side.
#include "network/blob_client.h"
#include "network/relay_http.h"
#include "network_test_support.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QCoro/QCoroTask>

#include <gtest/gtest.h>

namespace brindamel {
namespace {

using testing::RelayProcess;

// Waits between attempts cost nothing here; the sequence of waits is recorded.
struct RecordedWaits {
  QList<qint64> seconds;
  // The returned callable keeps a pointer to this object, so the object must outlive any client
  // holding it. Waits are stored in whole seconds, with any fraction dropped.
  BlobClient::Sleep sleep() {
    return [this](std::chrono::milliseconds wait) -> QCoro::Task<void> {
      seconds.append(wait.count() / 1000);
      co_return;
    };
  }
};

// The buffer starts uninitialized, so the loop has to write each byte; bounded(256) yields 0 to
// 255.
QByteArray randomBytes(qsizetype size) {
  QByteArray bytes(size, Qt::Uninitialized);
  for (qsizetype i = 0; i < size; ++i) bytes[i] = char(QRandomGenerator::global()->bounded(256));
  return bytes;
}

// Lower-case hex of the SHA-256, the form in which a reference carries the hash of the plaintext
// file in h.
QString hexOf(const QByteArray& bytes) {
  return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Puts parts on the relay by hand, as a relay (or anyone who can write to it) could serve them.
void putParts(const QString& base, const QString& id, const QList<QByteArray>& parts,
              qint64 declaredSize) {
  // The relay learns the part count from n and the total from size, both repeated with each part.
  // The ASSERT below ends only this helper when it fails, so the calling test still runs on,
  // already marked as failed.
  RelayHttp http;
  for (qsizetype index = 0; index < parts.size(); ++index) {
    HttpRequest request;
    request.method = HttpMethod::put;
    request.url = QUrl(base + QStringLiteral("/v2/blob/") + id + QLatin1Char('/') +
                       QString::number(index) + QStringLiteral("?n=") +
                       QString::number(parts.size()) + QStringLiteral("&size=") +
                       QString::number(declaredSize));
    request.addHeader("Content-Type", "application/octet-stream");
    request.body = parts[index];
    ASSERT_EQ(QCoro::waitFor(http.send(std::move(request))).status, std::optional(200));
  }
}

// The message of the error a task ends with. The error is caught inside a coroutine: a task that
// throws never ends QCoro::waitFor's loop.
template <typename T>
std::optional<QString> errorOf(QCoro::Task<T> task) {
  // The task is passed as a parameter so that it lives in the coroutine's own frame while it is
  // awaited. Only BrindamelError is turned into a message.
  auto run = [](QCoro::Task<T> running) -> QCoro::Task<std::optional<QString>> {
    try {
      co_await running;
    } catch (const BrindamelError& error) {
      co_return error.message();
    }
    co_return std::nullopt;
  };
  return QCoro::waitFor(run(std::move(task)));
}

// A download that succeeds yields a marker text, so a comparison with an expected message fails
// and shows that no error came.
QString downloadError(BlobClient& client, const BlobRef& ref) {
  return errorOf(client.download(ref)).value_or(QStringLiteral("(sem erro)"));
}

class BlobClientTest : public ::testing::Test {
protected:
  void TearDown() override { testing::drainDeletions(); }
  // Must stay declared before client: the client is built from waits.sleep(), and members are
  // destroyed in reverse order, so the recorder is still there for as long as the client is.
  RecordedWaits waits;
  BlobClient client{waits.sleep()};
};

TEST_F(BlobClientTest, MultiPartFileRoundTripsWithProgress) {
  RelayProcess relay;
  ASSERT_TRUE(relay.started());
  // Two full parts and a short third one, which gives the three parts expected below.
  const QByteArray file = randomBytes(2 * BlobClient::kPartBytes + 12345);

  QList<double> up;
  const BlobRef ref = QCoro::waitFor(
      client.upload(RelayRef(relay.url()), file, [&](double f) { up.append(f); }));
  EXPECT_EQ(ref.n, 3);
  EXPECT_EQ(ref.p, file.size());
  EXPECT_EQ(ref.h, hexOf(file));
  EXPECT_EQ(ref.u, relay.url());
  // Upload progress is reported once after each part, as the fraction of parts done.
  EXPECT_EQ(up, (QList<double>{1.0 / 3, 2.0 / 3, 1.0}));
  EXPECT_EQ(BlobRef::fromJson(ref.toJson()), std::optional(ref));

  QList<double> down;
  const QByteArray back = QCoro::waitFor(client.download(ref, [&](double f) { down.append(f); }));
  EXPECT_EQ(back, file);
  // Three parts give four reports: the third part ends at 0.95, and 1.0 follows as a separate last
  // step.
  ASSERT_EQ(down.size(), 4);
  EXPECT_DOUBLE_EQ(down[2], 0.95);
  EXPECT_DOUBLE_EQ(down[3], 1.0);
  EXPECT_TRUE(waits.seconds.isEmpty());
}

TEST_F(BlobClientTest, PartBoundaries) {
  BrindamelFFI& ffi = BrindamelFFI::instance();
  const QString key = QString(64, QLatin1Char('1'));
  struct Case {
    qsizetype size;
    qsizetype parts;
  };
  // An empty file still takes one part, and a file of exactly kPartBytes must not get an empty
  // second one.
  for (const Case c : {Case{0, 1}, Case{BlobClient::kPartBytes, 1},
                       Case{BlobClient::kPartBytes + 1, 2}}) {
    const QByteArray file = randomBytes(c.size);
    const QList<QByteArray> parts = BlobClient::encryptParts(ffi, key, file);
    ASSERT_EQ(parts.size(), c.parts) << c.size;
    EXPECT_EQ(BlobClient::decryptParts(ffi, key, parts), std::optional(file)) << c.size;
  }
  // The largest honest part, the last of 64 full ones, is exactly the download cap.
  const QByteArray full(BlobClient::kPartBytes, 'z');
  // The plaintext of a part is its index, a colon and the base64 of its bytes. Index 63 has two
  // digits, which makes this part one byte longer than a full part with a one-digit index. The
  // first three characters of the sealed text are a prefix and are dropped before decoding.
  const QString sealed = *ffi.encryptSymmetric(key, QStringLiteral("63:") +
                                                        QString::fromLatin1(full.toBase64()));
  EXPECT_EQ(QByteArray::fromBase64(sealed.mid(3).toLatin1()).size(),
            BlobClient::kMaxPartBodyBytes);
}

TEST_F(BlobClientTest, TamperedOrOversizedPartsAreRefused) {
  RelayProcess relay;
  ASSERT_TRUE(relay.started());
  BrindamelFFI& ffi = BrindamelFFI::instance();
  const QByteArray file = randomBytes(BlobClient::kPartBytes + 999);
  const QString key = QString(64, QLatin1Char('c'));
  const QList<QByteArray> honest = BlobClient::encryptParts(ffi, key, file);
  ASSERT_EQ(honest.size(), 2);
  const qint64 honestSize = honest[0].size() + honest[1].size();

  // QList and QByteArray share their data until written to, so changing the copy leaves honest as
  // it was for the other cases.
  QList<QByteArray> flipped = honest;
  flipped[1][100] = char(flipped[1][100] ^ 0x01);
  // Swapping keeps the total at honestSize, so the sum of the sizes alone cannot reveal it.
  const QList<QByteArray> swapped = {honest[1], honest[0]};
  // One byte above the largest body the client accepts for a part.
  const QList<QByteArray> oversized = {QByteArray(BlobClient::kMaxPartBodyBytes + 1, 'o'),
                                       honest[1]};

  struct Case {
    const char* name;
    QList<QByteArray> stored;
    qint64 declaredSize;  // "s" of the reference
    QString error;
  };
  const QString tampered = QStringLiteral("Arquivo corrompido ou adulterado");
  const Case cases[] = {
      {"one bit flipped", flipped, honestSize, tampered},
      {"parts swapped", swapped, honestSize, tampered},
      {"first part longer than its size", oversized, honestSize, tampered},
      {"sizes that do not agree", honest, honestSize - 1, tampered},
      {"honest parts, another file's hash", honest, honestSize,
       QStringLiteral("Arquivo não confere")},
  };
  int blob = 0;
  for (const Case& c : cases) {
    // Each case gets an id of its own, 63 zeros and one digit, so no case reads parts stored by
    // another. The id stays at 64 characters only while there are fewer than ten cases.
    const QString id = QString(63, QLatin1Char('0')) + QString::number(++blob);
    // The relay is told the true total of what is stored, while c.declaredSize goes only into the
    // reference. A mismatch is therefore for the client to notice, not a reason for the relay to
    // refuse the parts.
    qint64 total = 0;
    for (const QByteArray& part : c.stored) total += part.size();
    putParts(relay.url(), id, c.stored, total);
    BlobRef ref{relay.url(), id, 2, c.declaredSize, file.size(), key, hexOf(file)};
    // This case has to get through decryption and fail only at the final hash comparison, which
    // has its own message.
    if (c.error == QStringLiteral("Arquivo não confere")) ref.h = hexOf("outro");
    EXPECT_EQ(downloadError(client, ref), c.error) << c.name;
  }

  // A part the relay no longer has ends the download at once.
  const BlobRef gone{relay.url(), QString(64, QLatin1Char('f')), 2, honestSize, file.size(), key,
                     hexOf(file)};
  EXPECT_EQ(downloadError(client, gone),
            QStringLiteral("O arquivo não está mais no relay (prazo de 7 dias)"));
  // Holds for all the downloads above: neither bad content nor a missing part leads to another
  // attempt.
  EXPECT_TRUE(waits.seconds.isEmpty());
}

TEST_F(BlobClientTest, UploadRefusals) {
  // Each relay is started with one restriction, so each refusal below has a single cause.
  RelayProcess tokenRelay({QStringLiteral("--deposit-token"), QStringLiteral("t0k")});
  RelayProcess tinyRelay({QStringLiteral("--max-blob-bytes"), QStringLiteral("10")});
  RelayProcess fullRelay({QStringLiteral("--blob-storage-bytes"), QStringLiteral("0")});
  ASSERT_TRUE(tokenRelay.started() && tinyRelay.started() && fullRelay.started());
  QString deadUrl;
  {
    // The relay runs just long enough to give an address; when the block ends it is gone and
    // nothing listens on that port.
    RelayProcess gone;
    ASSERT_TRUE(gone.started());
    deadUrl = gone.url();
  }

  struct Case {
    const char* name;
    RelayRef relay;
    std::optional<QString> error;  // nullopt: uploaded
    // Waits expected between attempts, in seconds. An answer from the relay, even a refusal, ends
    // the upload without a wait, while a missing connection is retried after 1, 2 and 4 seconds.
    QList<qint64> waits;
  };
  const Case cases[] = {
      {"token given", RelayRef(tokenRelay.url(), QStringLiteral("t0k")), std::nullopt, {}},
      {"token missing", RelayRef(tokenRelay.url()),
       QStringLiteral("O relay não aceitou o arquivo (403)"), {}},
      {"too large for the relay", RelayRef(tinyRelay.url()),
       QStringLiteral("O relay não aceitou o arquivo (413)"), {}},
      {"storage full", RelayRef(fullRelay.url()),
       QStringLiteral("O espaço para arquivos grandes do relay está cheio agora"), {}},
      {"nobody answers", RelayRef(deadUrl),
       QStringLiteral("O relay não aceitou o arquivo (sem conexão)"), {1, 2, 4}},
  };
  for (const Case& c : cases) {
    // The recorder is shared by all cases, so earlier waits would otherwise be counted again.
    waits.seconds.clear();
    // The text is 9 bytes in UTF-8 and would fit the 10-byte limit of tinyRelay by itself. What is
    // sent is the encrypted part: 28 bytes of nonce and tag, 2 for "0:" and 12 of base64, 42 in
    // all.
    EXPECT_EQ(errorOf(client.upload(c.relay, QByteArray("conteúdo"))), c.error) << c.name;
    EXPECT_EQ(waits.seconds, c.waits) << c.name;
  }
}

TEST_F(BlobClientTest, TheFileMustHaveTheDeclaredSize) {
  RelayProcess relay;
  ASSERT_TRUE(relay.started());
  // 12 and 10 bytes give base64 of the same length, so parts of equal size.
  const QByteArray file("doze bytes!!");
  BlobRef ref = QCoro::waitFor(client.upload(RelayRef(relay.url()), file));
  ref.p = 10;
  // Both lengths give a part of 28 + 2 + 16 = 46 bytes, so the size check passes and the error
  // below has to come from comparing the decrypted file with p.
  ASSERT_TRUE(ref.sizesAgree());
  EXPECT_EQ(downloadError(client, ref), QStringLiteral("Arquivo não confere"));
}

TEST(BlobRefTest, SizesMustAgreeWithThePlaintextSize) {
  const QString hex(64, QLatin1Char('a'));
  const qint64 mib = BlobRef::kPartBytes;
  // A full part: 28 bytes of nonce and tag, "<index>:" and the base64 of 1 MiB.
  const qint64 full0 = 28 + 2 + 1398104;
  struct Case {
    const char* name;
    qint64 p;
    int n;
    qint64 s;
    bool accepted;
  };
  // Each part adds 28 bytes, its index with a colon, and base64 in groups of four characters. An
  // empty file gives 28 + 2 + 0 = 30, and ten bytes give 16 characters, so 46. With 64 parts,
  // indexes 0 to 9 have one digit and 10 to 63 have two, hence 54 parts one byte longer. The
  // refused 89,480,640 is 64 times 1,398,135, the size of a full part with a two-digit index.
  const Case cases[] = {
      {"empty file", 0, 1, 30, true},
      {"ten bytes", 10, 1, 28 + 2 + 16, true},
      {"exactly one part", mib, 1, full0, true},
      {"one byte more", mib + 1, 2, full0 + 28 + 2 + 4, true},
      {"64 full parts", 64 * mib, 64, 10 * full0 + 54 * (full0 + 1), true},
      {"ten bytes claiming 64 parts of 64 MiB", 10, 64, 89'480'640, false},
      {"ten bytes, one part, a size too large", 10, 1, 89'480'640, false},
      {"one byte short", 10, 1, 28 + 2 + 15, false},
      {"two parts for one part's file", mib, 2, full0 + 30, false},
      {"negative file", -1, 1, 30, false},
      {"past 64 parts", 64 * mib + 1, 64, 10 * full0 + 54 * (full0 + 1), false},
  };
  for (const Case& c : cases) {
    // The reference goes through JSON because the check is made when it is read back; here only
    // the three sizes vary.
    const BlobRef ref{QStringLiteral("https://relay.example"), hex, c.n, c.s, c.p, hex, hex};
    EXPECT_EQ(BlobRef::fromJson(ref.toJson()).has_value(), c.accepted) << c.name;
  }
}

TEST(BlobRefTest, ReferencesFromPeersAreChecked) {
  const QString hex(64, QLatin1Char('a'));
  auto refJson = [&](const char* u, int n, const QString& k) {
    // Sizes that agree for n parts: n − 1 full parts and one of a single byte.
    const qint64 p = qint64(n - 1) * BlobRef::kPartBytes + 1;
    qint64 s = 0;
    // With n = 0 the loop still runs once, as for a single part of one byte, so s is never zero.
    for (int index = 0; index < std::max(n, 1); ++index) {
      s += BlobRef::partBodyBytes(index, index + 1 < n ? BlobRef::kPartBytes : 1);
    }
    Json j = BlobRef{QString::fromUtf8(u), hex, n, s, p, k, hex}.toJson();
    return j;
  };
  struct Case {
    const char* name;
    Json json;
    // The address after reading, with the host in lower case and the trailing slash removed;
    // nullopt means that the reference is refused.
    std::optional<QString> address;
  };
  // Plain http is accepted for a private network address but not for a public host. The sizes are
  // built to fit 65 parts as well, so that case tests the limit of 64 rather than a wrong total.
  const Case cases[] = {
      {"https", refJson("https://Relay.Example/", 1, hex),
       QStringLiteral("https://relay.example")},
      {"http on the local network", refJson("http://192.168.0.10:8080/r/", 64, hex),
       QStringLiteral("http://192.168.0.10:8080/r")},
      {"http to a public host", refJson("http://relay.example", 1, hex), std::nullopt},
      {"another scheme", refJson("ftp://relay.example", 1, hex), std::nullopt},
      {"no scheme", refJson("relay.example", 1, hex), std::nullopt},
      {"user information", refJson("https://eu@relay.example", 1, hex), std::nullopt},
      {"no parts", refJson("https://relay.example", 0, hex), std::nullopt},
      {"65 parts", refJson("https://relay.example", 65, hex), std::nullopt},
      {"upper-case key", refJson("https://relay.example", 1, hex.toUpper()), std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<BlobRef> ref = BlobRef::fromJson(c.json);
    // Must be an ASSERT: it guarantees that c.address holds a value wherever ref does, before it
    // is dereferenced below.
    ASSERT_EQ(ref.has_value(), c.address.has_value()) << c.name;
    if (ref) {
      EXPECT_EQ(ref->u, *c.address) << c.name;
    }
  }
}

}  // namespace
}  // namespace brindamel
