#include "emailaddress.h"

#include <QRegularExpression>

namespace {

// Both end at the true end of the value, \z: "$" also matches before a final
// line break, which would let "a@b.cd\n" through, and every value here goes
// on as a field of a mail. They differ in what else they allow: the
// configuration has always taken an address with text around it, on the one
// line; a profile recipient has to be the address alone.
const QRegularExpression foundInPattern(
        QStringLiteral("\\A[^\\x{0}-\\x{1f}\\x{7f}]*\\b[A-Z0-9._%+-]+@[A-Z0-9.-]+\\.[A-Z]{2,62}\\b[^\\x{0}-\\x{1f}\\x{7f}]*\\z"),
        QRegularExpression::CaseInsensitiveOption);
const QRegularExpression exactPattern(QStringLiteral("\\A[A-Z0-9._%+-]+@[A-Z0-9.-]+\\.[A-Z]{2,62}\\z"),
                                      QRegularExpression::CaseInsensitiveOption);

}

bool EmailAddress::isFoundIn(const QString &value)
{
    return foundInPattern.match(value).hasMatch();
}

bool EmailAddress::isExactly(const QString &value)
{
    return exactPattern.match(value).hasMatch();
}
