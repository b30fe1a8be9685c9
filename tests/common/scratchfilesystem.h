#ifndef SCRATCHFILESYSTEM_H
#define SCRATCHFILESYSTEM_H

#include <QString>

// A small file system of a test's own, mounted over a directory, to make
// writes fail in ways that stop root too: a full disk (a tiny tmpfs, filled
// up) or a read-only file system (the directory bind-mounted onto itself and
// remounted read-only). Needs the right to mount, which the test runs have as
// root; where that is missing, the calls fail with errorString() and the test
// skips the case that needs it.
//
//     ScratchFileSystem disk;
//     if (!disk.mountTmpfs(dir, 64 * 1024))
//         QSKIP(qPrintable(disk.errorString()));
//     QVERIFY(disk.fill());            // no byte left
//
// The destructor unmounts whatever is still mounted.
class ScratchFileSystem
{
public:
    ScratchFileSystem() = default;
    ~ScratchFileSystem();

    ScratchFileSystem(const ScratchFileSystem &) = delete;
    ScratchFileSystem &operator=(const ScratchFileSystem &) = delete;

    // Mounts an empty tmpfs of the given size over the directory (created when missing).
    bool mountTmpfs(const QString &directory, qint64 sizeBytes);
    // Makes the directory, with what it holds now, read-only for everybody.
    bool mountReadOnly(const QString &directory);
    bool unmount();

    // Writes a filler file until the mounted tmpfs has at most leaveBytes free.
    bool fill(qint64 leaveBytes = 0);
    // Gives the space taken by fill() back.
    bool release();

    QString directory() const;
    QString errorString() const;

private:
    bool run(const QString &program, const QStringList &arguments);

    QString m_directory;
    QString m_errorString;
};

#endif // SCRATCHFILESYSTEM_H
