// The command table as help, the man page and the completion script see
// it: families in their order, verbs in each, the old names, each verb's
// usage and options.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "skftool.h"

namespace skftool {

// An old command name and the verb it stands for.
struct Alias {
    const char* word;
    const char* family;
    const char* verb;
};

const std::vector<Alias>& Aliases();
// The families, in the order help lists them.
const std::vector<std::string>& Families();
// The verbs of one family, in their order.
std::vector<const Verb*> VerbsOf(const std::string& family);
const Verb* FindVerb(const std::string& family, const std::string& verb);
const char* FamilySummary(const std::string& family);

// The verb's full usage: "dev random N [--out FILE] [--dev NAME]".
std::string UsageOf(const Verb& v);
// Every option the verb takes (its own and the common ones its scope allows),
// a trailing '=' on those that take a value.
std::vector<std::string> OptionsOf(const Verb& v);

void PrintHelp(FILE* out);
void PrintFamilyHelp(const std::string& family);
void PrintVerbHelp(const Verb& v);
void PrintResultTable();
void PrintCompletionScript();
void PrintManPage();

}  // namespace skftool
