#ifndef CHARGINGSESSIONSDBUSNAMES_H
#define CHARGINGSESSIONSDBUSNAMES_H

// Where the charging sessions service lives on the system bus; the service
// and its client must agree on all three. The D-Bus policy file names the
// service too.
namespace ChargingSessionsDBusNames {

inline constexpr char serviceName[] = "io.zenqo.energy.chargingsessions";
inline constexpr char objectPath[] = "/io/zenqo/energy/chargingsessions";
inline constexpr char interfaceName[] = "io.zenqo.energy.chargingsessions";

}

#endif // CHARGINGSESSIONSDBUSNAMES_H
