// skftool: the verb table, the one parser of the common words, dispatch,
// and the helpers every family uses.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "local_io.h"
#include "results.h"
#include "skftool.h"

namespace skftool {

namespace {

// The vector lives inside the function, so it is built at first use and a VerbRegistration made
// during static initialization finds it ready, whatever file comes first. FindVerb and VerbsOf
// hand out pointers into it, so every registration must be done before the first lookup: a later
// push_back could move the verbs.
std::vector<Verb>& Table() {
    static std::vector<Verb> table;
    return table;
}

// The name must equal the `family` text of the registered verbs, since VerbsOf and FindVerb join
// the two tables by comparing these strings.
struct FamilyInfo {
    const char* name;
    const char* summary;
};

// The families in the order help lists them.
const FamilyInfo kFamilies[] = {
    {"dev", "the keys: list, information, random bytes, label, device authentication, events"},
    {"app", "applications"},
    {"pin", "an application's PINs"},
    {"file", "an application's files"},
    {"container", "an application's containers"},
    {"cert", "a container's certificates"},
    {"rsa", "RSA key pairs and operations"},
    {"sm2", "SM2 key pairs, signatures, encryption and key agreement"},
    {"cipher", "symmetric encryption with a session key on the key"},
    {"mac", "the CBC-MAC of data under a session key on the key"},
};

// The names commands had before they were grouped in families; scripts
// keep working with them.
const std::vector<Alias> kAliases = {
    {"list", "dev", "list"},          {"info", "dev", "info"},          {"random", "dev", "random"},
    {"label", "dev", "label"},        {"devauth", "dev", "auth"},       {"watch", "dev", "watch"},
    {"encrypt", "cipher", "encrypt"}, {"decrypt", "cipher", "decrypt"}, {"mac", "mac", "compute"},
    {"agree", "sm2", "agree"},
};

bool IsHelp(const std::string& a) {
    return a == "--help" || a == "-h";
}

// What was printed must have reached standard output: a write that failed
// (a full disk, a closed pipe) ends the command with kExitIo.
int Finish(int exitCode) {
    // fflush brings out a failure still hidden in the buffer. ferror catches an earlier one, whose
    // flag stays set even when this flush succeeds.
    if (fflush(stdout) != 0 || ferror(stdout)) {
        Error(std::string("cannot write standard output: ") + strerror(errno));
        // Only a success turns into kExitIo; a command that had already failed keeps its own code.
        return exitCode == kExitOk ? kExitIo : exitCode;
    }
    return exitCode;
}

// Ends a command: its JSON object with --json, then the check that standard
// output took everything.
int End(const std::string& command, int exitCode, bool streams = false) {
    // With `streams` set, a successful command prints no JSON object, while a failed one still
    // does.
    if (JsonMode() && !(streams && exitCode == kExitOk)) PrintJsonResult(command, exitCode);
    return Finish(exitCode);
}

// For mistakes found before a verb is known; UsageError serves the later ones. An empty topic
// gives "Try 'skftool help'.", the topic "dev" gives "Try 'skftool help dev'.".
int GeneralUsageError(const std::string& message, const std::string& helpTopic) {
    Error(message);
    fprintf(stderr, "Try 'skftool help%s%s'.\n", helpTopic.empty() ? "" : " ", helpTopic.c_str());
    return kExitUsage;
}

// One option of a verb: its name and whether a value follows it.
struct DeclaredOption {
    // Holds the leading dashes but not the '=', so it compares equal to the word as typed.
    std::string name;
    bool value;
};

// Splits the verb's option text at spaces; a '=' at the end of a word means that a value follows.
// The text "--in= --raw" gives {"--in", true} and {"--raw", false}, and a null text gives no
// options.
std::vector<DeclaredOption> OwnOptions(const Verb& v) {
    std::vector<DeclaredOption> out;
    const std::string text = v.options != nullptr ? v.options : "";
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find(' ', at);
        if (end == std::string::npos) end = text.size();
        std::string word = text.substr(at, end - at);
        if (!word.empty()) {
            const bool value = word.back() == '=';
            if (value) word.pop_back();
            out.push_back({word, value});
        }
        // After the last word `end` is the size of the text, so `at` goes one beyond it and the
        // loop ends.
        at = end + 1;
    }
    return out;
}

// The application or container name of a call: given as an option
// (`given`), else the next plain word; 1 to `most` bytes.
bool TakeAppOrContainer(const Args& plain, size_t* next, bool given, size_t most, const std::string& missing,
                        const char* badLength, std::string* name, std::string* error) {
    // When the option was given, *name is already filled and no plain word is used up. With --app
    // A, the first plain word is therefore left for CONTAINER.
    if (!given) {
        if (*next >= plain.size()) {
            *error = missing;
            return false;
        }
        *name = plain[(*next)++];
    }
    // The length is checked for both forms, so an empty or overlong option value is refused just
    // like a word.
    if (name->empty() || name->size() > most) {
        *error = badLength;
        return false;
    }
    return true;
}

// The common words, taken out once for every verb from its scope: --json,
// --dev NAME (a key), --app APP and --container NAME (or the APP and
// CONTAINER words). Everything else must be one of the verb's own options
// or a plain word; it stays in call->args in its order.
bool ParseCall(const Verb& v, const Args& words, Call* call, std::string* error) {
    // One pass sorts the words into plain words and the verb's own options and fills the common
    // ones. The names still lacking are then taken from the front of the plain words, which can
    // only be done once all options have been seen.
    const std::vector<DeclaredOption> own = OwnOptions(v);
    Args plain, options;
    bool hasApp = false, hasContainer = false, hasDev = false;
    const std::string verbName = std::string(v.family) + " " + v.name;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        // "-", "--" and words with a single dash count as plain words.
        if (w.size() < 3 || w.compare(0, 2, "--") != 0) {
            plain.push_back(w);
            continue;
        }
        if (w == "--json") {
            // Takes effect at once, before the rest of the line is checked; main sets the mode
            // itself when parsing fails.
            SetJsonMode(true);
            continue;
        }
        std::string* common = nullptr;
        Scope needs = Scope::kKey;
        bool* seen = nullptr;
        if (w == "--dev") common = &call->dev, needs = Scope::kKey, seen = &hasDev;
        if (w == "--app") common = &call->app, needs = Scope::kApp, seen = &hasApp;
        if (w == "--container") common = &call->container, needs = Scope::kContainer, seen = &hasContainer;
        if (common != nullptr) {
            // Compares the scopes as numbers, so the enumerators must stay ordered from the least
            // to the most specific. A verb of scope kContainer takes --dev, --app and --container;
            // one of scope kKey takes only --dev.
            if (static_cast<int>(v.scope) < static_cast<int>(needs)) {
                *error = w + " has no use in '" + verbName + "'";
                return false;
            }
            if (i + 1 >= words.size()) {
                *error = w + " needs a value";
                return false;
            }
            if (*seen) {
                *error = w + " is given twice";
                return false;
            }
            *seen = true;
            *common = words[++i];
            continue;
        }
        const DeclaredOption* declared = nullptr;
        for (const auto& o : own) {
            if (o.name == w) declared = &o;
        }
        if (declared == nullptr) {
            *error = "'" + verbName + "' has no option " + w;
            return false;
        }
        // Repeats are not refused here. TakeOption removes one occurrence, so a second one stays
        // in the arguments, where NoExtraArguments reports it.
        options.push_back(w);
        if (declared->value) {
            if (i + 1 >= words.size()) {
                *error = w + " needs a value";
                return false;
            }
            // The next word is taken as the value whatever it looks like, so a value may begin
            // with dashes.
            options.push_back(words[++i]);
        }
    }
    size_t next = 0;
    // The application must be taken before the container: both draw on the same plain words, and
    // `next` remembers how many are gone.
    if ((v.scope == Scope::kApp || v.scope == Scope::kContainer) &&
        !TakeAppOrContainer(plain, &next, hasApp, 32,
                            "'" + verbName + "' needs the application: the APP word or --app APP",
                            "APP must be 1 to 32 bytes", &call->app, error)) {
        return false;
    }
    if (v.scope == Scope::kContainer &&
        !TakeAppOrContainer(plain, &next, hasContainer, 64,
                            "'" + verbName + "' needs the container: the CONTAINER word or --container NAME",
                            "CONTAINER must be 1 to 64 bytes", &call->container, error)) {
        return false;
    }
    call->family = v.family;
    call->verb = v.name;
    // Plain words not used as names come first, then the options with their values. For a kApp
    // verb that declares "--out=", the words "--out f A x" give the application A and the
    // arguments x, --out, f.
    call->args.assign(plain.begin() + static_cast<long>(next), plain.end());
    call->args.insert(call->args.end(), options.begin(), options.end());
    return true;
}

// Leading common options before the family word (`skftool --json dev
// list`) move behind the verb, where the parser takes them.
Args LeadingOptions(Args* words) {
    // "--dev K dev list" leaves "dev list" in *words and returns "--dev K". A help word stops the
    // loop so that main still finds it in front. An unknown option moves alone, and ParseCall
    // refuses it later.
    Args moved;
    while (!words->empty() && !IsHelp(words->front()) && words->front().compare(0, 2, "--") == 0) {
        const std::string w = words->front();
        const bool value = w == "--dev" || w == "--app" || w == "--container";
        // An option at the very end has no value to move; counting only one word keeps the erase
        // within the list.
        const size_t n = value && words->size() > 1 ? 2 : 1;
        moved.insert(moved.end(), words->begin(), words->begin() + static_cast<long>(n));
        words->erase(words->begin(), words->begin() + static_cast<long>(n));
    }
    return moved;
}

// The verb the first words name (a family and a verb, or an old name);
// *used is how many words that took.
const Verb* Resolve(const Args& words, size_t* used) {
    // The two-word form is tried before the old names because "mac" is both a family and an old
    // name. "mac compute" is found as family and verb; "mac" followed by a word that is no verb of
    // the family means "mac compute" with that word as an argument.
    if (words.empty()) return nullptr;
    if (words.size() > 1) {
        if (const Verb* v = FindVerb(words[0], words[1]); v != nullptr) {
            *used = 2;
            return v;
        }
    }
    for (const auto& a : kAliases) {
        if (words[0] == a.word) {
            *used = 1;
            return FindVerb(a.family, a.verb);
        }
    }
    return nullptr;
}

bool IsFamily(const std::string& word) {
    for (const auto& f : kFamilies) {
        if (word == f.name) return true;
    }
    return false;
}

// Names come in the order of VerbsOf, joined for a message, as in "info, list".
std::string VerbList(const std::string& family) {
    std::string list;
    for (const Verb* v : VerbsOf(family)) {
        if (!list.empty()) list += ", ";
        list += v->name;
    }
    return list;
}

// Help ends with Finish and not End, so no JSON object follows it.
int RunHelp(const Args& topic) {
    if (topic.empty()) {
        PrintHelp(stdout);
        return Finish(kExitOk);
    }
    if (topic.size() == 1 && topic[0] == "results") {
        PrintResultTable();
        return Finish(kExitOk);
    }
    if (topic.size() == 1 && topic[0] == "completion") {
        PrintCompletionScript();
        return Finish(kExitOk);
    }
    if (topic.size() == 1 && topic[0] == "man") {
        PrintManPage();
        return Finish(kExitOk);
    }
    // Families are looked up before the old names, so "help mac" describes the family rather than
    // the verb behind the old name.
    if (topic.size() == 1 && IsFamily(topic[0])) {
        PrintFamilyHelp(topic[0]);
        return Finish(kExitOk);
    }
    size_t used = 0;
    const Verb* v = Resolve(topic, &used);
    // Words left over after the verb make the topic unknown, so "help dev list x" is an error.
    if (v == nullptr || used != topic.size()) {
        std::string words;
        for (const auto& t : topic) {
            if (!words.empty()) words += " ";
            words += t;
        }
        Error("no command '" + words + "'");
        return kExitUsage;
    }
    PrintVerbHelp(*v);
    return Finish(kExitOk);
}

}  // namespace

const std::vector<Verb>& Verbs() {
    return Table();
}

// Stores a copy of the Verb, but its name and options are pointers, so the text behind them must
// last as long as the program.
VerbRegistration::VerbRegistration(const Verb& v) {
    Table().push_back(v);
}

const std::vector<Alias>& Aliases() {
    return kAliases;
}

const std::vector<std::string>& Families() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> n;
        for (const auto& f : kFamilies) n.emplace_back(f.name);
        return n;
    }();
    return names;
}

// An unknown family gives an empty text, not null, so the result can be printed without a check.
const char* FamilySummary(const std::string& family) {
    for (const auto& f : kFamilies) {
        if (family == f.name) return f.summary;
    }
    return "";
}

// By name: the order stays the same whatever order the families' files
// were linked in.
std::vector<const Verb*> VerbsOf(const std::string& family) {
    std::vector<const Verb*> out;
    for (const auto& v : Table()) {
        if (family == v.family) out.push_back(&v);
    }
    // Compares the names; without the function the sort would order the pointers by address.
    std::sort(out.begin(), out.end(),
              [](const Verb* a, const Verb* b) { return strcmp(a->name, b->name) < 0; });
    return out;
}

// With two registrations of the same family and verb, the first one is found.
const Verb* FindVerb(const std::string& family, const std::string& verb) {
    for (const auto& v : Table()) {
        if (family == v.family && verb == v.name) return &v;
    }
    return nullptr;
}

// Uses the notation of the verb's option text, a '=' at the end for a value. The scope tests must
// agree with the ones in ParseCall, or options would be listed that the parser refuses.
std::vector<std::string> OptionsOf(const Verb& v) {
    std::vector<std::string> out;
    if (v.scope != Scope::kEveryKey) out.emplace_back("--dev=");
    if (v.scope == Scope::kApp || v.scope == Scope::kContainer) out.emplace_back("--app=");
    if (v.scope == Scope::kContainer) out.emplace_back("--container=");
    for (const auto& o : OwnOptions(v)) out.push_back(o.name + (o.value ? "=" : ""));
    out.emplace_back("--json");
    out.emplace_back("--help");
    return out;
}

std::string UsageOf(const Verb& v) {
    std::string u = std::string(v.family) + " " + v.name;
    if (v.scope == Scope::kApp) u += " APP";
    if (v.scope == Scope::kContainer) u += " APP CONTAINER";
    if (v.usage != nullptr && *v.usage != '\0') u += std::string(" ") + v.usage;
    if (v.scope != Scope::kEveryKey) u += " [--dev NAME]";
    return u;
}

// The message goes to standard error in either mode and is also noted for the JSON object.
void Error(const std::string& message) {
    fprintf(stderr, "skftool: %s\n", message.c_str());
    NoteError(message);
}

// Returns the exit code so a caller can report and return in one statement. A removed key counts
// as kExitNoKey, not as a failed call.
int CallFailed(const char* function, uint32_t result) {
    const std::string message = std::string(function) + " failed: " + DescribeResult(result);
    fprintf(stderr, "skftool: %s\n", message.c_str());
    NoteFailedCall(function, result, message);
    return result == SAR_DEVICE_REMOVED ? kExitNoKey : kExitCallFailed;
}

// There are two ways to have no key: the listing failed, and its code is noted, or it succeeded
// with an empty list, and there is only a message to note.
void NoKeyAttached(uint32_t result) {
    fprintf(stderr, "skftool: no key attached\n");
    if (result != SAR_OK)
        NoteFailedCall("SKF_EnumDev", result, "no key attached");
    else
        NoteError("no key attached");
}

int UsageError(const Call& call, const std::string& message) {
    Error(message);
    fprintf(stderr, "Try 'skftool help %s %s'.\n", call.family.c_str(), call.verb.c_str());
    return kExitUsage;
}

// Meant to be called after TakeOption and TakeFlag have removed what the command knows; whatever
// is left is an error, and the first such word is named.
int NoExtraArguments(const Call& call, const Args& args) {
    if (args.empty()) return kExitOk;
    return UsageError(call, "unexpected argument '" + args.front() + "'");
}

// A missing option is no failure: the result is true with *found false and *value untouched. False
// means only that the option stands last, without its value.
bool TakeOption(Args* args, const std::string& name, std::string* value, bool* found, std::string* error) {
    *found = false;
    for (size_t i = 0; i < args->size(); ++i) {
        if ((*args)[i] != name) continue;
        if (i + 1 >= args->size()) {
            *error = name + " needs a value";
            return false;
        }
        *value = (*args)[i + 1];
        *found = true;
        args->erase(args->begin() + static_cast<long>(i), args->begin() + static_cast<long>(i) + 2);
        return true;
    }
    return true;
}

// Removes the first match only; a repeated flag stays in the arguments.
bool TakeFlag(Args* args, const std::string& name) {
    for (size_t i = 0; i < args->size(); ++i) {
        if ((*args)[i] == name) {
            args->erase(args->begin() + static_cast<long>(i));
            return true;
        }
    }
    return false;
}

// An empty vector alone does not tell a failed call from an empty list, so callers must look at
// *result as well.
std::vector<std::string> ListDevices(uint32_t* result) {
    std::vector<std::string> names;
    char list[1024] = {};
    // One byte less than the buffer, so the last byte stays zero.
    ULONG size = sizeof(list) - 1;
    *result = SKF_EnumDev(TRUE, list, &size);
    if (*result != SAR_OK || size > sizeof(list) - 1) return names;
    // Each name ends with a NUL and an empty name ends the list. For "K1\0K2\0\0" with size 7,
    // `at` goes 0, 3, 6 and stops at the NUL there.
    for (size_t at = 0; at < size && list[at] != '\0';) {
        const size_t n = strnlen(list + at, size - at);
        names.emplace_back(list + at, n);
        at += n + 1;
    }
    return names;
}

// A constructor cannot return a code, so each failing path reports its error and leaves the exit
// code in exit_code_. handle_ is set only after the connection succeeded.
Device::Device(const std::string& name) {
    uint32_t rc = 0;
    std::vector<std::string> names = ListDevices(&rc);
    // Must come before the choice of a name below: front() of an empty vector is undefined.
    if (rc == SAR_DEVICE_REMOVED || (rc == SAR_OK && names.empty())) {
        NoKeyAttached(rc);
        exit_code_ = kExitNoKey;
        return;
    }
    if (rc != SAR_OK) {
        exit_code_ = CallFailed("SKF_EnumDev", rc);
        return;
    }
    // Without a name the first listed key is used. A given name is not compared with the list;
    // SKF_ConnectDev decides whether it exists.
    name_ = name.empty() ? names.front() : name;
    // The library takes a writable, NUL-terminated string, hence the copy.
    std::vector<char> buffer(name_.begin(), name_.end());
    buffer.push_back('\0');
    DEVHANDLE h = nullptr;
    rc = SKF_ConnectDev(buffer.data(), &h);
    if (rc != SAR_OK) {
        exit_code_ = CallFailed("SKF_ConnectDev", rc);
        return;
    }
    handle_ = h;
}

Device::~Device() {
    if (handle_ != nullptr) SKF_DisConnectDev(handle_);
}

}  // namespace skftool

// Moves leading options behind the verb, answers requests for help, finds the verb, parses its
// words and runs it. From the moment a verb is found, every path but help ends in End, which
// prints the JSON object and checks standard output.
int main(int argc, char** argv) {
    using namespace skftool;
    BinaryStandardStreams();
    Args words(argv + 1, argv + argc);
    // With --json anywhere, a command line that cannot be parsed still ends
    // with its JSON object.
    bool jsonWanted = false;
    for (const auto& w : words) jsonWanted = jsonWanted || w == "--json";
    // Comes before the test for an empty command line, so "skftool --json" alone counts as no
    // command given.
    Args leading = LeadingOptions(&words);
    if (words.empty()) {
        if (jsonWanted) {
            SetJsonMode(true);
            NoteError("no command given");
            return End("", kExitUsage);
        }
        PrintHelp(stderr);
        return kExitUsage;
    }
    if (IsHelp(words[0])) {
        PrintHelp(stdout);
        return Finish(kExitOk);
    }
    if (words[0] == "help") return RunHelp(Args(words.begin() + 1, words.end()));
    size_t used = 0;
    const Verb* v = Resolve(words, &used);
    if (v == nullptr) {
        // ParseCall, which otherwise sets the mode, is not reached on this path.
        SetJsonMode(jsonWanted);
        int rc = kExitUsage;
        if (IsFamily(words[0]) && words.size() > 1) {
            rc = GeneralUsageError("no " + words[0] + " command '" + words[1] + "' (" + words[0] + " has " +
                                       VerbList(words[0]) + ")",
                                   words[0]);
        } else if (IsFamily(words[0])) {
            rc = GeneralUsageError(words[0] + " needs one of " + VerbList(words[0]), words[0]);
        } else {
            Error("no command '" + words[0] + "'");
            fprintf(stderr, "Try 'skftool --help'.\n");
        }
        return End(words[0], rc);
    }
    const std::string command = std::string(v->family) + " " + v->name;
    Args rest(words.begin() + static_cast<long>(used), words.end());
    rest.insert(rest.end(), leading.begin(), leading.end());
    // Looked for before parsing, so asking for help works even when the other words are wrong or
    // incomplete, and the verb does not run.
    for (const auto& a : rest) {
        if (IsHelp(a)) {
            PrintVerbHelp(*v);
            return Finish(kExitOk);
        }
    }
    Call call;
    std::string error;
    if (!ParseCall(*v, rest, &call, &error)) {
        // ParseCall may have stopped before it reached --json, and it fills in family and verb
        // only at its end; UsageError needs both for its hint.
        SetJsonMode(jsonWanted);
        call.family = v->family;
        call.verb = v->name;
        return End(command, UsageError(call, error));
    }
    return End(command, v->run(call), v->streams);
}
