#ifndef ATOMICFILEWRITER_H
#define ATOMICFILEWRITER_H

#include <QString>

#include <functional>

class QIODevice;

// Writes a file so that it is either complete or not there: the content goes
// to a temporary file beside it that replaces the file only once everything
// is written. A failed write leaves no partial file (and an older file of the
// same name as it was).
class AtomicFileWriter
{
public:
    // write fills the device and returns false when it cannot.
    static bool write(const QString &path, const std::function<bool(QIODevice *)> &write, QString *error);

private:
    static bool writeInPlace(const QString &path, const std::function<bool(QIODevice *)> &write, QString *error);
};

#endif // ATOMICFILEWRITER_H
