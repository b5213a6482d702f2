// Running code inside a VRF: the calling thread moved into the VRF's network
// namespace for a scope and brought back into the default one afterwards,
// with the reason when the VRF cannot be entered. What a program does when
// the thread cannot be brought back is its own (the tool says so and goes
// on, the exporter ends, a benchmark stops):
//
//   const tools::VrfScope scope(vrf, tools::VrfScope::Reason::system_error, stranded);
//   if (!scope.entered())
//       return say("cannot enter VRF " + vrf + ": " + scope.why());
//   ... the thread is in the VRF until the scope ends ...
#ifndef NLAPI_TOOLS_VRF_SCOPE_H
#define NLAPI_TOOLS_VRF_SCOPE_H

#include <string>

namespace tools {

// Why a VRF cannot be entered ("no such VRF (/var/run/netns/x does not
// exist)", "/var/run/netns/x is not a network namespace", a name too long),
// by the library's rule (nlapi_get_vrf), or "" when it can; the default VRF
// "1" always can. The way in and back is the library's (nsx).
std::string vrf_problem(const std::string &vrf);

// Brings the calling thread back into the default VRF; false when it is not
// there afterwards (errno says why).
bool return_to_default_vrf();
// Whether the calling thread is in the default VRF's network namespace.
bool thread_in_default_vrf();

class VrfScope {
public:
    // What why() says of a VRF that cannot be entered.
    enum class Reason {
        system_error, // the switch's error as strerror() writes it ("Invalid argument")
        explained,    // the name checked first (vrf_problem()); then "cannot enter its namespace: " and the error
    };
    // Called, with errno set, when the thread cannot be brought back into
    // the default VRF; it may end the process.
    using Stranded = void (*)(const std::string &vrf);

    // The default VRF is entered in place.
    VrfScope(const std::string &vrf, Reason reason, Stranded stranded);
    ~VrfScope();
    VrfScope(const VrfScope &) = delete;
    VrfScope &operator=(const VrfScope &) = delete;

    bool entered() const { return entered_; }
    const std::string &why() const { return why_; } // when not entered

private:
    void come_back() const;

    std::string vrf_;
    Stranded stranded_;
    bool entered_ = false;
    bool moved_ = false;
    std::string why_;
};

} // namespace tools

#endif
