#ifndef EMAILADDRESS_H
#define EMAILADDRESS_H

#include <QString>

// The two rules by which the plugin accepts an e-mail address, kept side by
// side so they stay alike where they should.
class EmailAddress
{
public:
    // The plugin configuration's rule: an address found in the value, which
    // may carry text around it ("Fleet <fleet@example.com>").
    static bool isFoundIn(const QString &value);
    // A report profile's rule: the value is one address and nothing else.
    static bool isExactly(const QString &value);
};

#endif // EMAILADDRESS_H
