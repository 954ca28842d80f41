// The command table in its three other forms: help, the bash completion
// script and the man page. tools/skftool/skftool.bash-completion and
// tools/skftool/skftool.1 are this file's output (`skftool help completion`,
// `skftool help man`); a test checks they are up to date.
#include <cstdio>
#include <cstring>
#include <string>

#include "commands.h"
#include "results.h"

namespace skftool {

namespace {

const char* kIntro =
    "Works with the Veltrane USB keys through the SKF_VT library. Keys are\n"
    "named \"Veltrane UsbKey HID 0\" and \"Veltrane UsbKey HID 1\"; --dev NAME\n"
    "chooses one (default: the first attached key). With the setting\n"
    "SKF_VT_VKEY_DIR the library serves the virtual keys of that folder, with\n"
    "SKF_VT_VKEY_TCP those at the listed loopback addresses (127.0.0.1:PORT,...).\n";

const char* kCommon =
    "Commands on an application take its name as the APP word or as --app APP;\n"
    "commands on a container take APP CONTAINER or --app APP --container NAME.\n"
    "--json prints exactly one JSON object instead of lines (also on failure):\n"
    "ok, exit_code, command, data, and error (function, code, name, meaning,\n"
    "message). PINs are asked for without echo or read from --pin-fd N; key\n"
    "values come from --key-fd N. Progress of long operations shows on standard\n"
    "error when it is a terminal.\n";

const char* kExitCodes =
    "Exit codes: 0 success, 1 a library call failed, 2 bad command line,\n"
    "3 no key attached or the key does not answer, 4 a local file failed.\n";

std::string Join(const std::vector<std::string>& words, const char* sep) {
    std::string out;
    for (const auto& w : words) {
        if (!out.empty()) out += sep;
        out += w;
    }
    return out;
}

std::string OptionName(std::string o) {
    if (!o.empty() && o.back() == '=') o.pop_back();
    return o;
}

// roff: backslashes doubled, hyphens as \-, a line starting with a dot or
// quote escaped.
std::string Roff(const std::string& text) {
    std::string out;
    bool lineStart = true;
    for (char c : text) {
        if (lineStart && (c == '.' || c == '\'')) out += "\\&";
        if (c == '\\')
            out += "\\e";
        else if (c == '-')
            out += "\\-";
        else
            out += c;
        lineStart = c == '\n';
    }
    return out;
}

// The details text as man paragraphs: each line kept as it is (.nf).
void ManDetails(const char* details) {
    if (details == nullptr) return;
    printf(".RS\n.nf\n%s.fi\n.RE\n", Roff(details).c_str());
}

}  // namespace

void PrintHelp(FILE* out) {
    fprintf(out,
            "usage: skftool FAMILY VERB [ARGS] [--json]\n"
            "       skftool help [FAMILY [VERB] | results]\n"
            "\n%s\n%s\nCommands:\n",
            kIntro, kCommon);
    for (const auto& f : Families()) {
        for (const Verb* v : VerbsOf(f)) fprintf(out, "  %s\n      %s\n", UsageOf(*v).c_str(), v->summary);
    }
    fprintf(out, "\nOld names, still taken:\n ");
    size_t column = 1;
    for (const auto& a : Aliases()) {
        const size_t n = strlen(a.word) + strlen(a.family) + strlen(a.verb) + 5;  // " W (F V)"
        if (column + n > 78) {
            fprintf(out, "\n ");
            column = 1;
        }
        fprintf(out, " %s (%s %s)", a.word, a.family, a.verb);
        column += n;
    }
    fprintf(out,
            "\n\n'skftool help results' lists the result codes by name and meaning; 'skftool\n"
            "help completion' and 'skftool help man' print the bash completion script and\n"
            "the man page.\n%s",
            kExitCodes);
}

void PrintFamilyHelp(const std::string& family) {
    printf("skftool %s: %s\n\n", family.c_str(), FamilySummary(family));
    for (const Verb* v : VerbsOf(family)) printf("  %s\n      %s\n", UsageOf(*v).c_str(), v->summary);
    printf("\n'skftool help %s VERB' tells more.\n", family.c_str());
}

void PrintVerbHelp(const Verb& v) {
    printf("usage: skftool %s [--json]\n\n%s\n", UsageOf(v).c_str(), v.summary);
    if (v.details != nullptr) printf("\n%s", v.details);
    std::vector<std::string> options;
    for (const auto& o : OptionsOf(v)) options.push_back(OptionName(o));
    printf("\nOptions: %s\n", Join(options, " ").c_str());
}

void PrintResultTable() {
    size_t n = 0;
    const ResultInfo* all = AllResults(&n);
    for (size_t i = 0; i < n; ++i) printf("0x%08X  %-30s %s\n", all[i].code, all[i].name, all[i].meaning);
}

void PrintCompletionScript() {
    printf(
        "# bash completion for skftool. Made by `skftool help completion` from the\n"
        "# tool's command table; do not edit by hand.\n"
        "_skftool() {\n"
        "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
        "  COMPREPLY=()\n"
        "  if [ \"$COMP_CWORD\" -eq 1 ]; then\n");
    std::vector<std::string> first = Families();
    for (const auto& a : Aliases()) first.emplace_back(a.word);
    first.emplace_back("help");
    printf("    COMPREPLY=($(compgen -W \"%s --help --json\" -- \"$cur\"))\n    return\n  fi\n",
           Join(first, " ").c_str());
    printf("  local family=${COMP_WORDS[1]}\n  if [ \"$COMP_CWORD\" -eq 2 ]; then\n    case $family in\n");
    for (const auto& f : Families()) {
        std::vector<std::string> verbs;
        for (const Verb* v : VerbsOf(f)) verbs.emplace_back(v->name);
        printf("      %s) COMPREPLY=($(compgen -W \"%s\" -- \"$cur\")); return ;;\n", f.c_str(),
               Join(verbs, " ").c_str());
    }
    printf("      help) COMPREPLY=($(compgen -W \"%s results\" -- \"$cur\")); return ;;\n",
           Join(Families(), " ").c_str());
    printf("    esac\n  fi\n");
    // Options that take a file name complete file names.
    printf(
        "  case $prev in\n"
        "    --in|--out|--sig|--pubkey) compopt -o default 2>/dev/null; return ;;\n"
        "  esac\n"
        "  local command=\"$family ${COMP_WORDS[2]}\" options=\"\"\n"
        "  case $command in\n");
    for (const auto& f : Families()) {
        for (const Verb* v : VerbsOf(f)) {
            std::vector<std::string> options;
            for (const auto& o : OptionsOf(*v)) options.push_back(OptionName(o));
            printf("    \"%s %s\") options=\"%s\" ;;\n", v->family, v->name, Join(options, " ").c_str());
        }
    }
    printf("  esac\n");
    // An old name: its options are those of the verb it stands for.
    printf("  case $family in\n");
    for (const auto& a : Aliases()) {
        const Verb* v = FindVerb(a.family, a.verb);
        if (v == nullptr) continue;
        std::vector<std::string> options;
        for (const auto& o : OptionsOf(*v)) options.push_back(OptionName(o));
        printf("    %s) [ -z \"$options\" ] && options=\"%s\" ;;\n", a.word, Join(options, " ").c_str());
    }
    printf(
        "  esac\n"
        "  case $cur in\n"
        "    -*) COMPREPLY=($(compgen -W \"$options\" -- \"$cur\")) ;;\n"
        "  esac\n"
        "}\n"
        "complete -F _skftool skftool\n");
}

void PrintManPage() {
    printf(
        ".\\\" Made by `skftool help man` from the tool's command table; do not edit by hand.\n"
        ".TH SKFTOOL 1 \"\" \"SKF_VT\" \"User Commands\"\n"
        ".SH NAME\n"
        "skftool \\- work with Veltrane USB keys through the SKF_VT library\n"
        ".SH SYNOPSIS\n"
        ".B skftool\n"
        ".I FAMILY VERB\n"
        "[\\fIARGS\\fR] [\\fB\\-\\-json\\fR]\n"
        ".br\n"
        ".B skftool help\n"
        "[\\fIFAMILY\\fR [\\fIVERB\\fR] | \\fBresults\\fR]\n"
        ".SH DESCRIPTION\n"
        "%s.PP\n%s",
        Roff(kIntro).c_str(), Roff(kCommon).c_str());
    printf(".SH COMMANDS\n");
    for (const auto& f : Families()) {
        printf(".SS %s\n%s.\n", f.c_str(), Roff(FamilySummary(f)).c_str());
        for (const Verb* v : VerbsOf(f)) {
            printf(".TP\n.B skftool %s\n%s\n", Roff(UsageOf(*v)).c_str(), Roff(v->summary).c_str());
            ManDetails(v->details);
        }
    }
    printf(".SS Old names\nThese command names are still taken:\n");
    for (const auto& a : Aliases())
        printf(".TP\n.B %s\n\\fBskftool %s %s\\fR\n", a.word, Roff(a.family).c_str(), Roff(a.verb).c_str());
    printf(".SH RESULT CODES\nFailed library calls are shown by name and meaning:\n.PP\n.nf\n");
    size_t n = 0;
    const ResultInfo* all = AllResults(&n);
    for (size_t i = 0; i < n; ++i)
        printf("0x%08X  %s  %s\n", all[i].code, Roff(all[i].name).c_str(), Roff(all[i].meaning).c_str());
    printf(".fi\n.SH EXIT STATUS\n%s", Roff(kExitCodes).c_str());
    printf(
        ".SH ENVIRONMENT\n"
        ".TP\n.B SKF_VT_VKEY_DIR\n"
        "serve the virtual keys of this folder instead of USB keys\n"
        ".TP\n.B SKF_VT_VKEY_TCP\n"
        "serve the virtual keys at these loopback addresses (comma\\-separated 127.0.0.1:PORT, in index order) instead\n"
        ".TP\n.B SKF_VT_DEVAUTH_DEFAULT_KEY\n"
        "the device\\-authentication key that app create, app delete and dev auth \\-\\-default use\n"
        ".SH SEE ALSO\n"
        ".BR vkey (1)\n");
}

}  // namespace skftool
