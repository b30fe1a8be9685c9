#ifndef OTHERINTERFACEPLUGIN_H
#define OTHERINTERFACEPLUGIN_H

#include <QObject>

// A Qt plugin with an interface id that is not the energy plugin's, which the
// host must skip.
class OtherInterfacePlugin : public QObject
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "io.zenqo.SomethingElse/1.0")
public:
    explicit OtherInterfacePlugin(QObject *parent = nullptr);
};

#endif // OTHERINTERFACEPLUGIN_H
