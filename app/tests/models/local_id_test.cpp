/*
 * Checks that newLocalId joins its prefix, 13 digits and 16 hexadecimal digits with underscores,
 * and does not repeat itself.
 */
#include "utils/local_id.h"

#include <QRegularExpression>
#include <QSet>

#include <gtest/gtest.h>

namespace brindamel {
namespace {

TEST(LocalId, ShapeAndUniqueness) {
  const QRegularExpression shape(QStringLiteral("^msg_[0-9]{13}_[0-9a-f]{16}$"));
  QSet<QString> seen;
  for (int i = 0; i < 1000; ++i) {  // many land in one millisecond
    const QString id = newLocalId(u"msg");
    ASSERT_TRUE(shape.match(id).hasMatch()) << id.toStdString();
    seen.insert(id);
  }
  // The set drops duplicates, so a repeated id would leave fewer.
  EXPECT_EQ(seen.size(), 1000);
  EXPECT_TRUE(newLocalId(u"grp_msg").startsWith(u"grp_msg_"));
}

}  // namespace
}  // namespace brindamel
