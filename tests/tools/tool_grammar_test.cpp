// The nlapi tool's grammar: what it refuses (exit code 2, one sentence that
// names the argument, nothing done), its help, and its bash completion.
#include "testsupport.h"
#include "tool_runner.h"

#include <fstream>
#include <sstream>
#include <string>

using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

namespace {

using nt::nlapi;

// The newline itself is left out. When the text has none, find() gives npos and substr() returns
// the whole text, so an empty string or an unterminated line works as well.
std::string first_line(const std::string &text)
{
    return text.substr(0, text.find('\n'));
}

// Every line the tool writes on standard error opens with "nlapi: ".
void expect_prefixed(const std::string &err)
{
    // The newline that ends the text gives no extra empty line here, but an empty line in the
    // middle would fail the check. Empty text passes without a single comparison.
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);)
        EXPECT_THAT(line, StartsWith("nlapi: "));
}

TEST(ToolGrammar, BadCommandLinesAreRefusedWithOneSentence)
{
    nt::add_vrf("2");
    nt::add_veth("veth1", "1", "veth2", "2");
    const std::string long_name(16, 'a');
    const std::string long_vrf(32, 'v');
    const std::string long_alias(49, 'x');
    struct Case {
        std::string args;
        int status;
        std::string first_line;
    } cases[] = {
        // An empty VRF name would mean the default VRF to the library.
        {"set veth1 --vrf '' alias X", 2, "nlapi: --vrf: a VRF name cannot be empty (the default VRF is \"1\")"},
        {"addr add veth1 --vrf '' 192.0.2.1/24", 2, "nlapi: --vrf: a VRF name cannot be empty (the default VRF is \"1\")"},
        {"show --vrf=", 2, "nlapi: --vrf: a VRF name cannot be empty (the default VRF is \"1\")"},
        {"--vrf '' neigh", 2, "nlapi: --vrf: a VRF name cannot be empty (the default VRF is \"1\")"},
        {"move veth1 --to ''", 2, "nlapi: --to: a VRF name cannot be empty (the default VRF is \"1\")"},
        {"vlan add veth1 5 --parent-vrf ''", 2,
         "nlapi: --parent-vrf: a VRF name cannot be empty (the default VRF is \"1\")"},
        {"show --vrf " + long_vrf, 2, "nlapi: --vrf: '" + long_vrf + "' is longer than 31 bytes, the longest VRF name"},
        {"show --vrf a/b", 2, "nlapi: --vrf: 'a/b' is not a VRF name (a file name under /var/run/netns/)"},
        // Names, addresses and numbers the library would refuse with a check report.
        {"set " + long_name + " mtu 1400", 2,
         "nlapi: IFNAME: '" + long_name + "' is longer than 15 bytes, the longest interface name"},
        {"ifindex " + long_name, 2, "nlapi: IFNAME: '" + long_name + "' is longer than 15 bytes, the longest interface name"},
        {"show 'a b'", 2, "nlapi: IFNAME: an interface name cannot hold 'blanks'"},
        {"set veth1 mac 01:00:5e:00:00:01", 2,
         "nlapi: MAC: 01:00:5e:00:00:01 is a multicast address; an interface needs a unicast one"},
        {"set veth1 mac 00:00:00:00:00:00", 2, "nlapi: MAC: 00:00:00:00:00:00 is not a usable address"},
        {"set veth1 mac 02:00:5e:10:20", 2,
         "nlapi: MAC: '02:00:5e:10:20' is not a MAC address (six hexadecimal bytes: XX:XX:XX:XX:XX:XX)"},
        {"set veth1 alias " + long_alias, 2, "nlapi: TEXT: the alias is 49 bytes long; at most 48 fit"},
        {"set veth1 mtu x", 2, "nlapi: MTU: 'x' is not a whole decimal number"},
        {"set veth1 mtu -5", 2, "nlapi: MTU: '-5' is not a whole decimal number"},
        {"set veth1 mtu 10", 2, "nlapi: MTU: 10 is out of range (68 to 65536)"},
        {"set veth1 mtu 99999999999999999999999", 2, "nlapi: MTU: 99999999999999999999999 is out of range (68 to 65536)"},
        {"set veth1 group 4294967296", 2, "nlapi: GROUP: 4294967296 is out of range (0 to 4294967295)"},
        {"addr add veth1 192.0.2.1/33", 2, "nlapi: PREFIX: prefix length '33' is not a number from 0 to 32"},
        {"addr del veth1 2001:db8::1/129", 2, "nlapi: PREFIX: prefix length '129' is not a number from 0 to 128"},
        {"addr add veth1 192.0.2.300/24", 2, "nlapi: PREFIX: '192.0.2.300' is not an IPv4 or IPv6 address"},
        {"addr clear veth1 5", 2, "nlapi: 4|6: the address family is 4 or 6, not '5'"},
        {"neigh del 10.0.0.x veth1", 2, "nlapi: IP: '10.0.0.x' is not an IPv4 or IPv6 address"},
        {"ntable veth1 5 100", 2, "nlapi: 4|6: the table is 4 (ARP) or 6 (ND), not '5'"},
        {"ntable veth1 4 soon", 2, "nlapi: MS: 'soon' is not a whole decimal number"},
        {"vlan add veth1 4095", 2, "nlapi: ID: 4095 is out of range (1 to 4094)"},
        {"vlan add veth1 0", 2, "nlapi: ID: 0 is out of range (1 to 4094)"},
        {"vlan add veth1", 2, "nlapi: ID is missing: give PARENT ID (VLAN id in decimal) or the name form PARENT.HEX"},
        {"vlan add veth1.1g", 2, "nlapi: NAME: the VLAN id after the last dot of veth1.1g is hexadecimal, from 1 to ffe"},
        {"vlan add veth1.10000", 2,
         "nlapi: NAME: the VLAN id after the last dot of veth1.10000 is hexadecimal, from 1 to ffe"},
        {"vlan add aaaaaaaaaaaaa 100", 2, "nlapi: PARENT: the VLAN interface aaaaaaaaaaaaa.64 would be longer than 15 bytes"},
        // Missing and extra words.
        {"", 2, "nlapi: no object given"},
        {"set", 2, "nlapi: IFNAME is missing"},
        {"set veth1", 2, "nlapi: PROPERTY is missing"},
        {"set veth1 mtu", 2, "nlapi: mtu needs a value"},
        {"set veth1 up now", 2, "nlapi: PROPERTY: unknown property 'now' (mtu, up, down, group, address or mac, alias)"},
        {"set veth1 mtu 1400 alias", 2, "nlapi: alias needs a value"},
        {"set veth1 up mtu 1400 down", 2, "nlapi: up and down exclude each other"},
        {"set veth1 mtu 1400 mac 02:00:00:00:00:01 mtu 1500", 2, "nlapi: mtu is given twice"},
        {"set veth1 mac 02:00:00:00:00:01 address 02:00:00:00:00:02", 2, "nlapi: address is given twice"},
        {"set veth1 mtu 1400 group nosuch", 2,
         "nlapi: GROUP: 'nosuch' is neither a number nor a group name of /etc/iproute2/group"},
        {"set dev", 2, "nlapi: PROPERTY is missing"}, // an interface named "dev"
        {"neigh del 10.0.0.1", 2, "nlapi: IFNAME is missing"},
        {"link move veth1", 2, "nlapi: --to VRF is missing: the VRF to move veth1 into"},
        {"show --vrf", 2, "nlapi: option --vrf needs a value"},
        {"show --vrf 2 --vrf 3", 2, "nlapi: option --vrf is given more than once"},
        {"vrfs extra", 2, "nlapi: unexpected argument 'extra'"},
        {"link del veth1 veth2", 2, "nlapi: unexpected argument 'veth2'"},
        {"zones --all", 2, "nlapi: zones takes no --all: it lists every VRF unless --vrf names one"},
        // Abbreviations that fit more than one word.
        {"s", 2, "nlapi: 's' is ambiguous: set, show, switchport"},
        {"link s veth1", 2, "nlapi: 's' is ambiguous for link: show, set"},
        {"mo veth1 --to 2", 2, "nlapi: 'mo' is ambiguous: monitor, move"},
        {"help s", 2, "nlapi: 's' is ambiguous: set, show, switchport"},
        // Unknown words are named.
        {"frob", 2, "nlapi: unknown object 'frob'"},
        {"link frob", 2, "nlapi: unknown verb 'frob' for link"},
        {"neigh 2", 2, "nlapi: unknown verb '2' for neigh"},
        {"--frob vrfs", 2, "nlapi: unknown option '--frob'"},
        {"vrfs --all", 2, "nlapi: unknown option '--all'"},
        {"set veth1 speed 10", 2, "nlapi: PROPERTY: unknown property 'speed' (mtu, up, down, group, address or mac, alias)"},
        // A mistyped object or verb is named as one, with the nearest word where one is close.
        {"lnk", 2, "nlapi: unknown object 'lnk': did you mean 'link'?"},
        {"lnik set veth1 mtu 1400", 2, "nlapi: unknown object 'lnik': did you mean 'link'?"},
        {"adr show", 2, "nlapi: unknown object 'adr': did you mean 'addr'?"},
        {"monitr link", 2, "nlapi: unknown object 'monitr': did you mean 'monitor'?"},
        {"link shwo", 2, "nlapi: unknown verb 'shwo' for link: did you mean 'show'?"},
        {"neigh dle 10.0.0.1 veth1", 2, "nlapi: unknown verb 'dle' for neigh: did you mean 'del'?"},
        {"help lnik", 2, "nlapi: unknown object 'lnik': did you mean 'link'?"},
        {"link set veth1 mtu 1400 dev veth2", 2, "nlapi: IFNAME is given twice: 'veth1' and dev veth2"},
        {"help frob", 2, "nlapi: unknown object 'frob'"},
        // A VRF or an interface that is not there is a failure of the operation.
        {"set veth1 --vrf nosuch mtu 1400", 1, "nlapi: cannot enter VRF nosuch: no such VRF (/var/run/netns/nosuch does not exist)"},
        {"set nosuch mtu 1400", 1, "nlapi: nosuch does not exist in VRF 1"},
        {"vlan add nosuch 100", 1, "nlapi: the parent interface nosuch does not exist in VRF 1"},
        {"show nosuch", 1, "nlapi: nosuch does not exist in any VRF that could be read"},
    };
    const nlohmann::json before = nt::json("ip -j -d link show dev veth1");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        const nt::Output out = nlapi(c.args);
        EXPECT_EQ(out.status, c.status);
        EXPECT_EQ(first_line(out.err), c.first_line);
        EXPECT_THAT(out.err, Not(HasSubstr("check failed")));
        expect_prefixed(out.err);
        if (c.status == 2) {
            EXPECT_EQ(out.out, "");
        }
    }
    // Nothing of it reached the default VRF's interface.
    EXPECT_EQ(nt::json("ip -j -d link show dev veth1"), before);
    EXPECT_EQ(nt::must("ip -j addr show dev veth1 | grep -c 192.0.2 || true"), "0\n");
}

TEST(ToolGrammar, OptionsGoAnywhereAndVrfTakesBothForms)
{
    nt::add_vrf("red");
    nt::add_veth("r0", "red", "d0", "1");
    for (const char *args : {"--vrf red set r0 mtu 1400", "set --vrf=red r0 mtu 1401", "set r0 --vrf red mtu 1402",
                             "link set r0 mtu 1403 --vrf=red"}) {
        SCOPED_TRACE(args);
        const nt::Output out = nlapi(args);
        EXPECT_EQ(out.status, 0) << out.err;
    }
    EXPECT_EQ(nt::json(nt::in_vrf("red", "ip -j link show dev r0"))[0]["mtu"], 1403);
    // `neigh show` is the verb, not a VRF named "show"; -j after the object too.
    const nt::Output shown = nlapi("neigh show --vrf red -j");
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_TRUE(nlohmann::json::parse(shown.out).is_array());
    EXPECT_EQ(nt::nlapi_json("link show r0 -j --vrf=red").at(0)["ifname"], "r0");
    // -4 and -6 after the object too, where they are no negative number.
    nt::must("ip addr add 192.0.2.1/24 dev d0 && ip addr add 2001:db8::1/64 dev d0 nodad");
    nt::until_addresses_settled({"1"}); // d0's link-local address too
    for (const auto &[before, after] : {std::pair{"-4 addr show d0", "addr show -4 d0"},
                                        std::pair{"-6 -j show d0", "show d0 -j -6"}, std::pair{"-4 addrs", "addrs -4"}}) {
        SCOPED_TRACE(after);
        const nt::Output moved = nlapi(after);
        EXPECT_EQ(moved.status, 0) << moved.err;
        EXPECT_EQ(moved.out, nt::nlapi_must(before));
    }
}

TEST(ToolGrammar, HelpForTheToolAndForEachObject)
{
    const nt::Output all = nlapi("help");
    EXPECT_EQ(all.status, 0);
    EXPECT_THAT(all.out, StartsWith("usage: nlapi [OPTIONS] OBJECT [VERB] [ARGUMENTS]\n"));
    // The newline and two blanks in front and the blank behind tie the match to a whole entry at
    // the start of a line. Without the blank behind, the entry for addrs would also satisfy the
    // search for addr.
    for (const char *object : {"addr", "addrs", "ifindex", "link", "neigh", "ntable", "vlan", "vrfs", "zones"})
        EXPECT_THAT(all.out, HasSubstr(std::string("\n  ") + object + " ")) << object;
    EXPECT_EQ(nlapi("-h").out, all.out);
    EXPECT_EQ(nlapi("--help").out, all.out);
    // This output is the reference for the spellings below: help before or after the object, -h
    // after the object or after its verb, and the abbreviations `l` and `h`.
    const nt::Output link = nlapi("help link");
    EXPECT_EQ(link.status, 0);
    EXPECT_THAT(link.out, StartsWith("link: "));
    EXPECT_THAT(link.out, HasSubstr("  nlapi [OPTIONS] link set IFNAME PROPERTY... (mtu N, up, down, group N|NAME, "
                                    "address|mac XX:XX:XX:XX:XX:XX, alias TEXT)\n"));
    EXPECT_EQ(nlapi("link help").out, link.out);
    EXPECT_EQ(nlapi("link -h").out, link.out);
    EXPECT_EQ(nlapi("link set -h").out, link.out);
    EXPECT_EQ(nlapi("l h").out, link.out);
    EXPECT_EQ(nlapi("help l").out, link.out);
    // The long option is accepted with a single dash too, as -Version is below.
    EXPECT_EQ(nlapi("-help").out, all.out);
    // The last form puts an object in front: the version is printed all the same, and not a
    // listing.
    for (const char *version : {"--version", "-V", "-Version", "show --version"}) {
        const nt::Output out = nlapi(version);
        EXPECT_EQ(out.status, 0) << version;
        // MatchesRegex has to match the entire output, so nothing may come before or after this
        // one line.
        EXPECT_THAT(out.out, testing::MatchesRegex("nlapi \\(libnlapi\\) [0-9]+\\.[0-9]+\\.[0-9]+\n")) << version;
    }
    EXPECT_THAT(nlapi("vlan help").out, HasSubstr("nlapi [OPTIONS] vlan add PARENT ID | PARENT.HEX [--parent-vrf VRF]"));
    // A usage error shows the verb's usage below its sentence.
    const nt::Output missing = nlapi("ifindex");
    // The whole text is compared here, which shows that the usage line carries the "nlapi: "
    // prefix as well.
    EXPECT_EQ(missing.err, "nlapi: IFNAME is missing\nnlapi: usage: nlapi [OPTIONS] ifindex IFNAME\n");
}

// A missing interface is a failure of every verb that takes one: one
// sentence on standard error that names the VRFs that have one, exit 1,
// nothing on standard output.
TEST(ToolGrammar, AMissingInterfaceFailsEveryVerbThatTakesOne)
{
    nt::add_vrf("red");
    nt::add_veth("mv-a", "red", "mv-b", "red");
    const std::string here = "nlapi: mv-a does not exist in VRF 1 (VRF red has one)";
    const std::string nowhere = "nlapi: nosuch does not exist in any VRF that could be read";
    const std::pair<const char *, std::string> cases[] = {
        {"show --vrf 1 mv-a", here},
        {"link show mv-a --vrf 1", here},
        {"addr show --vrf 1 mv-a", here},
        {"-j show --vrf 1 mv-a", here},
        {"show nosuch", nowhere},
        {"link set mv-a mtu 1400", here},
        {"link del mv-a", here},
        {"link move mv-a --to red", here},
        {"addr add mv-a 192.0.2.1/24", here},
        {"addr del mv-a 192.0.2.1/24", here},
        {"addr clear mv-a 4", here},
        {"ifindex mv-a", here},
        {"-j ifindex mv-a", here},
        {"ntable mv-a 4 30000", here},
        {"neigh show dev mv-a --vrf 1", here},
        {"neigh show dev mv-a", ""}, // red has it: listed, without entries
        {"neigh show nosuch", nowhere},
        {"neigh del 10.0.0.1 mv-a", here},
        {"qos show mv-a --vrf 1", here},
        {"qos show nosuch", nowhere},
        {"qos get mv-a qdisc 1:", here},
        {"l2tp mv-a", here},
        {"vlan del mv-a", here},
    };
    for (const auto &[args, first] : cases) {
        SCOPED_TRACE(args);
        const nt::Output out = nlapi(args);
        EXPECT_EQ(out.status, first.empty() ? 0 : 1);
        EXPECT_EQ(out.err, first.empty() ? "" : first + "\n");
        // A listing in JSON still prints its (empty) list.
        const bool listing = std::string(args).rfind("-j show", 0) == 0;
        if (!first.empty()) {
            EXPECT_EQ(out.out, listing ? "[]\n" : "");
        }
    }
}

// The completion script, run by bash as readline runs it: the words of the
// line, the last one being the word under completion.
std::vector<std::string> complete(const std::vector<std::string> &line)
{
    {
        // The inner braces matter: the stream's destructor flushes and closes the file before bash
        // is started on it.
        std::ofstream script("/run/nlapi-complete.sh");
        // The script's arguments become COMP_WORDS, and COMP_CWORD is the index of the last one.
        // For complete({"li"}) there are two arguments, the tool's path and li, so COMP_CWORD is
        // 1.
        script << "source " NLAPI_COMPLETION_PATH "\n"
                  "COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); _nlapi; printf '%s\\n' \"${COMPREPLY[@]}\"\n";
    }
    // The tool's path is word 0, as on a real command line, so the words given by the caller start
    // at index 1.
    std::string command = "bash /run/nlapi-complete.sh '" + nt::nlapi_path() + "'";
    // The quotes keep an empty word as an argument of its own, which is how a test asks for
    // completion after a blank. A word must not contain a single quote, since that would end the
    // quoting early.
    for (const std::string &word : line)
        command += " '" + word + "'";
    const nt::Output out = nt::run(command);
    EXPECT_EQ(out.status, 0) << out.err;
    std::vector<std::string> words;
    std::istringstream lines(out.out);
    // With an empty COMPREPLY, printf still prints one bare newline. Dropping empty lines turns
    // that into an empty list, which the IsEmpty checks below rely on.
    for (std::string word; std::getline(lines, word);)
        if (!word.empty())
            words.push_back(word);
    return words;
}

TEST(ToolGrammar, BashCompletesObjectsVerbsOptionsAndVrfs)
{
    using testing::Contains;
    using testing::ElementsAre;
    using testing::IsEmpty;
    using testing::UnorderedElementsAre;
    nt::add_vrf("red");
    nt::add_vrf("blue");
    // One end lies in each of two VRFs, so the interface names offered tell which VRF was asked:
    // r0 for red, d0 for the default. The exact lists below need the default VRF to hold nothing
    // but lo and d0.
    nt::add_veth("r0", "red", "d0", "1");
    const auto objects = complete({""});
    for (const char *object : {"addr", "link", "neigh", "vlan", "vrfs", "zones", "show", "set", "help"})
        EXPECT_THAT(objects, Contains(object));
    // ElementsAre and UnorderedElementsAre demand the complete list, so a surplus suggestion fails
    // as well as a missing one; the Contains check above allows further objects.
    EXPECT_THAT(complete({"li"}), ElementsAre("link"));
    EXPECT_THAT(complete({"-j", "link", ""}), UnorderedElementsAre("show", "set", "del", "move", "help"));
    EXPECT_THAT(complete({"neigh", "--a"}), ElementsAre("--all"));
    // The default VRF is offered as 1 beside the two made here.
    EXPECT_THAT(complete({"show", "--vrf", ""}), UnorderedElementsAre("1", "red", "blue"));
    // When the value is joined to the option, the suggestion has to repeat `--vrf=`, because it
    // replaces the whole word.
    EXPECT_THAT(complete({"show", "--vrf=r"}), ElementsAre("--vrf=red"));
    EXPECT_THAT(complete({"move", "r0", "--to", "b"}), ElementsAre("blue"));
    EXPECT_THAT(complete({"help", "ne"}), ElementsAre("neigh"));
    // Interface names of the VRF the line names (else the default VRF's), where an interface goes.
    EXPECT_THAT(complete({"set", ""}), UnorderedElementsAre("lo", "d0"));
    EXPECT_THAT(complete({"l", "set", "--vrf", "red", ""}), UnorderedElementsAre("lo", "r0"));
    EXPECT_THAT(complete({"--vrf=red", "neigh", "show", "dev", "r"}), ElementsAre("r0"));
    EXPECT_THAT(complete({"addr", "add", "192.0.2.1/24", "dev", ""}), UnorderedElementsAre("lo", "d0"));
    EXPECT_THAT(complete({"neigh", "del", "10.0.0.1", "d"}), ElementsAre("d0"));
    // The parent interface is looked up in the VRF that --parent-vrf names, so red's r0 is found
    // without --vrf.
    EXPECT_THAT(complete({"vlan", "add", "--parent-vrf", "red", "r"}), ElementsAre("r0"));
    // The properties of `set`, and group names after `group`.
    EXPECT_THAT(complete({"link", "set", "d0", ""}),
                UnorderedElementsAre("mtu", "up", "down", "group", "address", "mac", "alias"));
    // Once mtu has its value, the next word is a property again; of those, address and alias begin
    // with a.
    EXPECT_THAT(complete({"set", "d0", "mtu", "1400", "a"}), UnorderedElementsAre("address", "alias"));
    // A number is due here, so neither properties nor interface names may be offered.
    EXPECT_THAT(complete({"set", "d0", "mtu", ""}), IsEmpty());
    // The mount puts a known group file over the system's one and has to come before the next
    // check. One id is written in hexadecimal, a form the completion must read past to reach the
    // name.
    nt::must("printf '0 default\\n0x20 inside\\n' >/run/nlapi-group && mount --bind /run/nlapi-group /etc/iproute2/group");
    EXPECT_THAT(complete({"set", "d0", "group", "i"}), ElementsAre("inside"));
    // Options by object: --all for neigh alone, --parent-vrf for vlan add, --to for move.
    EXPECT_THAT(complete({"zones", "--a"}), IsEmpty());
    // `n` is taken as neigh although ntable starts with the same letter.
    EXPECT_THAT(complete({"n", "--a"}), ElementsAre("--all"));
    EXPECT_THAT(complete({"vlan", "add", "d0", "5", "--pa"}), ElementsAre("--parent-vrf"));
    EXPECT_THAT(complete({"link", "move", "d0", "--t"}), ElementsAre("--to"));
    // Report files.
    nt::must("touch /run/nlapi-report.json");
    // Completion works on files that exist, which is why the report is created first.
    EXPECT_THAT(complete({"qos", "report", "/run/nlapi-rep"}), ElementsAre("/run/nlapi-report.json"));
    EXPECT_THAT(complete({"monitor", ""}), UnorderedElementsAre("link", "addr", "neigh", "vrf", "help"));
    // Further event kinds may follow the first, so they are still completed after `link`.
    EXPECT_THAT(complete({"-j", "monitor", "link", "a"}), ElementsAre("addr"));
}

} // namespace
