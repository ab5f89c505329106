#include "Completion.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "velkor/Protocol.hpp"

namespace velkor::cli {
namespace {

// What a value is, from the name the help gives it or the program's hint.
enum class Kind { None, Text, File, Port, Words, Today };

struct Value {
  Kind kind = Kind::None;
  std::string name;
  std::vector<ValueWord> words;
  // A shell function of its own offers the words: they came with a hint.
  std::string helper;
};

struct Flag {
  std::vector<std::string> names;  // "-p", "--port"
  std::string help;
  Value value;
  // The option takes more than one value; the zsh script then goes on offering it after its first
  // use.
  bool repeats = false;
};

// One command, or the program itself (an empty path).
struct Scope {
  // The commands from the program down, without the program's name: {"update"} for `update`.
  std::vector<std::string> path;
  std::string help;
  std::vector<Flag> flags;
  // Options of the commands above that the parser also takes here: only
  // their values are completed, the help of this command lists none of them.
  std::vector<Flag> inherited;
  // The first listed positional only; Collect passes over further ones.
  Value operand;
  std::vector<std::string> commands;
};

// A set the parser checks the value against shows in its type name as
// "{a,b,c}" after the value's own name.
std::vector<ValueWord> ChoicesOf(const std::string& typeName) {
  for (std::size_t at = typeName.find(':'); at != std::string::npos;
       at = typeName.find(':', at + 1)) {
    const std::size_t open = at + 1;
    if (open >= typeName.size() || typeName[open] != '{') continue;
    const std::size_t close = typeName.find('}', open);
    if (close == std::string::npos) break;
    std::vector<ValueWord> words;
    std::string word;
    for (std::size_t i = open + 1; i <= close; ++i) {
      if (i == close || typeName[i] == ',') {
        if (!word.empty()) words.push_back({word, ""});
        word.clear();
      } else {
        word += typeName[i];
      }
    }
    return words;
  }
  return {};
}

// "velkor-loader" as a shell function's name.
std::string Identifier(const std::string& program) {
  std::string id;
  for (char c : program) {
    // Compares ASCII ranges instead of asking the locale, so the name is the same everywhere:
    // "velkor-loader" becomes "velkor_loader".
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    id += plain ? c : '_';
  }
  return id;
}

Value ValueNamed(const std::string& name, const std::string& typeName,
                 const ValueHint* hint = nullptr) {
  Value v;
  v.name = name;
  v.words = ChoicesOf(typeName);
  if (hint != nullptr && hint->today) {
    v.kind = Kind::Today;
  } else if (hint != nullptr) {
    v.kind = Kind::Words;
    v.words = hint->words;
  } else if (!v.words.empty()) {
    v.kind = Kind::Words;
  } else if (name == "FILE" || name == "PATH") {
    v.kind = Kind::File;
  } else if (name == "PORT") {
    v.kind = Kind::Port;
  } else {
    v.kind = Kind::Text;
  }
  return v;
}

Flag FlagOf(const CLI::Option& o, const ValueHints& hints) {
  Flag f;
  for (const auto& s : o.get_snames()) f.names.push_back("-" + s);
  for (const auto& l : o.get_lnames()) f.names.push_back("--" + l);
  f.help = o.get_description();
  // A value that may be left out ("--version [MAJOR.MINOR]") is not asked for.
  if (o.get_type_size() != 0 && o.get_expected_min() > 0) {
    const std::string type = o.get_type_name();
    const std::string name =
        o.get_option_text().empty() ? type.substr(0, type.find(':')) : o.get_option_text();
    const auto hint = hints.find("--" + o.get_single_name());
    f.value = ValueNamed(name, type, hint == hints.end() ? nullptr : &hint->second);
    if (hint != hints.end()) f.value.helper = Identifier(hint->first.substr(2));
    f.repeats = o.get_expected_max() > 1;
  }
  return f;
}

// The program's own help and version are no options of a command.
bool OfTheProgramOnly(const Flag& f) {
  return std::any_of(f.names.begin(), f.names.end(),
                     [](const std::string& n) { return n == "--help" || n == "--version"; });
}

void Collect(const CLI::App& app, std::vector<std::string> path, std::vector<Flag> above,
             const ValueHints& hints, std::vector<Scope>& scopes) {
  Scope scope;
  scope.path = path;
  scope.help = app.get_description();
  // What the help lists: options in a group; a hidden one has none.
  for (const CLI::Option* o : app.get_options({})) {
    if (o->get_group().empty()) continue;
    if (!o->nonpositional()) {
      if (scope.operand.kind == Kind::None) {
        scope.operand = ValueNamed(o->get_name(), o->get_type_name());
      }
      continue;
    }
    scope.flags.push_back(FlagOf(*o, hints));
  }
  // A command whose parser hands on what it does not know takes the
  // options of the commands above it too.
  if (app.get_fallthrough()) scope.inherited = above;
  std::vector<Flag> below = scope.inherited;
  for (const Flag& f : scope.flags) {
    if (!OfTheProgramOnly(f)) below.push_back(f);
  }
  std::vector<const CLI::App*> commands = app.get_subcommands(
      [](const CLI::App* c) { return !c->get_group().empty() && !c->get_name().empty(); });
  for (const CLI::App* c : commands) scope.commands.push_back(c->get_name());
  scopes.push_back(scope);
  for (const CLI::App* c : commands) {
    std::vector<std::string> sub = path;
    sub.push_back(c->get_name());
    Collect(*c, sub, below, hints, scopes);
  }
}
bool Any(const std::vector<Scope>& scopes, Kind kind) {
  for (const Scope& s : scopes) {
    for (const Flag& f : s.flags) {
      if (f.value.kind == kind) return true;
    }
  }
  return false;
}

// Every value that a function of its own offers, once.
std::vector<Value> Helpers(const std::vector<Scope>& scopes) {
  std::vector<Value> helpers;
  for (const Scope& s : scopes) {
    for (const Flag& f : s.flags) {
      const bool known = std::any_of(helpers.begin(), helpers.end(),
                                     [&](const Value& v) { return v.helper == f.value.helper; });
      if (!f.value.helper.empty() && !known) helpers.push_back(f.value);
    }
  }
  return helpers;
}

// The flags a command's line may hold: its own, then those it takes from
// the commands above.
std::vector<Flag> AllFlags(const Scope& scope) {
  std::vector<Flag> all = scope.flags;
  all.insert(all.end(), scope.inherited.begin(), scope.inherited.end());
  return all;
}

std::string Joined(const std::vector<std::string>& words, const std::string& between) {
  std::string text;
  // An empty list gives an empty text, which is how the program's own scope gets the key ":" in
  // bash.
  for (const std::string& w : words) text += (text.empty() ? "" : between) + w;
  return text;
}

std::string JoinedWords(const std::vector<ValueWord>& words, const std::string& between) {
  std::vector<std::string> plain;
  for (const ValueWord& w : words) plain.push_back(w.word);
  return Joined(plain, between);
}

// Inside single quotes of sh and zsh.
std::string ShQuoted(const std::string& text) {
  std::string q = "'";
  // A single quote cannot be escaped inside single quotes, so the string is closed, an escaped
  // quote added and the string opened again: it's becomes 'it'\''s'.
  for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// The date the shell finds when completing, not the one the script was made.
constexpr const char* kToday = "date -u +%Y-%m-%d";

std::string Bash(const std::string& program, const std::vector<Scope>& scopes) {
  const std::string fn = "_" + Identifier(program);
  const std::string helper = "__" + Identifier(program);
  std::string s = "# bash completion for " + program +
                  "                        -*- shell-script -*-\n"
                  "# Made from the program's parser: " +
                  program + " --completion-script bash\n\n";
  if (Any(scopes, Kind::Port)) {
    s += "# " + helper +
         "_ports CUR PROGRAM: the ports there are now, as PROGRAM lists them, or\n"
         "# the device paths that CUR begins.\n" +
         helper +
         "_ports()\n"
         "{\n"
         "    local cur=$1 program=${2/#\\~/$HOME} line ports=()\n"
         "    if [[ $cur == [/.]* ]]; then\n"
         "        COMPREPLY=($(compgen -f -- \"$cur\"))\n"
         "        compopt -o filenames 2>/dev/null\n"
         "        return\n"
         "    fi\n"
         "    while IFS= read -r line; do\n"
         "        ports+=(\"${line%%$'\\t'*}\")\n"
         "    done < <(\"$program\" --completion-ports 2>/dev/null)\n"
         "    COMPREPLY=($(compgen -W \"${ports[*]}\" -- \"$cur\"))\n"
         "}\n\n";
  }
  s += "# " + helper +
       "_value COMMAND WORD: what the option WORD of COMMAND takes (file, port,\n"
       "# today, text or words:LIST); fails for a word that is no option with a value.\n" +
       helper + "_value()\n{\n    case \"$1:$2\" in\n";
  const auto kindText = [](const Value& v) {
    switch (v.kind) {
      case Kind::File:
        return std::string("\"file\"");
      case Kind::Port:
        return std::string("\"port\"");
      case Kind::Today:
        return std::string("\"today\"");
      case Kind::Words:
        return ShQuoted("words:" + JoinedWords(v.words, " "));
      default:
        return std::string("\"text\"");
    }
  };
  for (const Scope& scope : scopes) {
    const std::string key = Joined(scope.path, " ") + ":";
    for (const Flag& f : AllFlags(scope)) {
      if (f.value.kind == Kind::None) continue;
      std::vector<std::string> patterns;
      for (const std::string& n : f.names) patterns.push_back("\"" + key + n + "\"");
      s += "        " + Joined(patterns, " | ") + ") echo " + kindText(f.value) + " ;;\n";
    }
  }
  s += "        *) return 1 ;;\n    esac\n}\n\n";

  s += fn +
       "()\n"
       "{\n"
       "    local cur prev words cword\n"
       "    if declare -F _init_completion >/dev/null; then\n"
       "        # usb:VID:PID stays one word.\n"
       "        _init_completion -n : || return\n"
       "    else\n"
       "        cur=${COMP_WORDS[COMP_CWORD]}\n"
       "        prev=${COMP_WORDS[COMP_CWORD - 1]}\n"
       "        words=(\"${COMP_WORDS[@]}\")\n"
       "        cword=$COMP_CWORD\n"
       "    fi\n\n"
       "    local command='' i kind\n"
       "    for ((i = 1; i < cword; i++)); do\n"
       "        if " +
       helper +
       "_value \"$command\" \"${words[i]}\" >/dev/null; then\n"
       "            ((i++))\n"
       "            continue\n"
       "        fi\n"
       "        case \"$command:${words[i]}\" in\n";
  for (const Scope& scope : scopes) {
    for (const std::string& c : scope.commands) {
      std::vector<std::string> sub = scope.path;
      sub.push_back(c);
      s += "            \"" + Joined(scope.path, " ") + ":" + c + "\") command=\"" +
           Joined(sub, " ") + "\" ;;\n";
    }
  }
  s += "        esac\n"
       "    done\n\n"
       "    if ((cword > 1)) && kind=$(" +
       helper +
       "_value \"$command\" \"$prev\"); then\n"
       "        case $kind in\n"
       "            file)\n"
       "                COMPREPLY=($(compgen -f -- \"$cur\"))\n"
       "                compopt -o filenames 2>/dev/null\n"
       "                ;;\n";
  if (Any(scopes, Kind::Port)) {
    s += "            port) " + helper + "_ports \"$cur\" \"${words[0]}\" ;;\n";
  }
  if (Any(scopes, Kind::Today)) {
    s += "            today) COMPREPLY=($(compgen -W \"$(" + std::string(kToday) +
         ")\" -- \"$cur\")) ;;\n";
  }
  s += "            words:*) COMPREPLY=($(compgen -W \"${kind#words:}\" -- \"$cur\")) ;;\n"
       "        esac\n"
       "        # serial:SERIAL and KIND:STEP: bash-completion splits at the colon.\n"
       "        declare -F __ltrim_colon_completions >/dev/null && "
       "__ltrim_colon_completions \"$cur\"\n"
       "        return\n"
       "    fi\n\n"
       "    local options='' commands='' operand=''\n"
       "    case $command in\n";
  for (const Scope& scope : scopes) {
    std::vector<std::string> names;
    for (const Flag& f : AllFlags(scope)) names.insert(names.end(), f.names.begin(), f.names.end());
    s += "        \"" + Joined(scope.path, " ") + "\")\n";
    s += "            options=\"" + Joined(names, " ") + "\"\n";
    if (!scope.commands.empty())
      s += "            commands=\"" + Joined(scope.commands, " ") + "\"\n";
    if (scope.operand.kind != Kind::None) {
      s += "            operand=" + kindText(scope.operand) + "\n";
    }
    s += "            ;;\n";
  }
  s += "    esac\n\n"
       "    if [[ $cur == -* ]]; then\n"
       "        COMPREPLY=($(compgen -W \"$options\" -- \"$cur\"))\n"
       "    elif [[ -n $commands ]]; then\n"
       "        [[ -n $cur ]] || commands+=\" $options\"\n"
       "        COMPREPLY=($(compgen -W \"$commands\" -- \"$cur\"))\n"
       "    elif [[ $operand == file ]]; then\n"
       "        COMPREPLY=($(compgen -f -- \"$cur\"))\n"
       "        compopt -o filenames 2>/dev/null\n"
       "    elif [[ $operand == words:* ]]; then\n"
       "        COMPREPLY=($(compgen -W \"${operand#words:}\" -- \"$cur\"))\n"
       "    elif [[ -z $operand ]]; then\n"
       "        COMPREPLY=($(compgen -W \"$options\" -- \"$cur\"))\n"
       "    fi\n"
       "}\n\n"
       "complete -F " +
       fn + " " + program + "\n\n# ex: filetype=sh\n";
  return s;
}

// An _arguments explanation in brackets, or a message after a colon.
std::string ZshEscaped(const std::string& text, const std::string& special) {
  // Puts a backslash before each character in `special`: with ":" the text a:b becomes a\:b, which
  // _arguments no longer splits.
  std::string e;
  for (char c : text) {
    if (special.find(c) != std::string::npos) e += '\\';
    e += c;
  }
  return e;
}

std::string ZshAction(const Value& v, const std::string& helper) {
  switch (v.kind) {
    case Kind::File:
      return "_files";
    case Kind::Port:
      return helper + "_ports";
    case Kind::Today:
      return helper + "_today";
    case Kind::Words:
      if (!v.helper.empty()) return helper + "_value_" + v.helper;
      return "(" + JoinedWords(v.words, " ") + ")";
    default:
      return " ";
  }
}

std::string ZshFunction(const std::string& program, const std::vector<Scope>& scopes,
                        const Scope& scope) {
  const std::string base = "_" + Identifier(program);
  const std::string helper = "_" + base;
  std::string fn = base;
  for (const std::string& p : scope.path) fn += "_" + Identifier(p);
  std::vector<std::string> specs;
  for (const Flag& f : AllFlags(scope)) {
    std::string described = "[" + ZshEscaped(f.help, "[]") + "]";
    if (f.value.kind != Kind::None) {
      described += ":" + ZshEscaped(f.value.name, ":") + ":" + ZshAction(f.value, helper);
    }
    if (f.repeats) {
      std::vector<std::string> each;
      for (const std::string& n : f.names) each.push_back(ShQuoted("*" + n + described));
      specs.push_back(Joined(each, " "));
    } else if (f.names.size() > 1) {
      specs.push_back(ShQuoted("(" + Joined(f.names, " ") + ")") + "{" + Joined(f.names, ",") +
                      "}" + ShQuoted(described));
    } else {
      specs.push_back(ShQuoted(f.names.front() + described));
    }
  }
  std::string s = fn + "() {\n";
  // The program as typed, for the helpers that ask it; the words move on
  // below a command.
  if (scope.path.empty()) s += "  local " + helper + "_program=${words[1]}\n";
  if (scope.commands.empty()) {
    if (scope.operand.kind != Kind::None) {
      specs.push_back(ShQuoted(":" + ZshEscaped(scope.operand.name, ":") + ":" +
                               ZshAction(scope.operand, helper)));
    }
    return s + "  _arguments -s -S \\\n    " + Joined(specs, " \\\n    ") + "\n}\n\n";
  }
  specs.push_back("': :->command'");
  specs.push_back("'*:: :->args'");
  s += "  local curcontext=$curcontext state state_descr line\n"
       "  typeset -A opt_args\n"
       "  _arguments -C -s -S \\\n    " +
       Joined(specs, " \\\n    ") +
       "\n"
       "  case $state in\n"
       "    command)\n"
       "      local -a commands\n"
       "      commands=(\n";
  for (const Scope& sub : scopes) {
    if (sub.path.size() != scope.path.size() + 1 ||
        !std::equal(scope.path.begin(), scope.path.end(), sub.path.begin())) {
      continue;
    }
    s += "        " + ShQuoted(ZshEscaped(sub.path.back(), ":") + ":" + sub.help) + "\n";
  }
  s += "      )\n"
       "      _describe -t commands command commands\n"
       "      ;;\n"
       "    args)\n"
       "      case $words[1] in\n";
  for (const std::string& c : scope.commands) {
    s += "        " + c + ") " + fn + "_" + Identifier(c) + " ;;\n";
  }
  return s +
         "      esac\n"
         "      ;;\n"
         "  esac\n"
         "}\n\n";
}

std::string Zsh(const std::string& program, const std::vector<Scope>& scopes) {
  // Helpers begin with two underscores, so that no command's function (one)
  // takes their name.
  const std::string fn = "_" + Identifier(program);
  const std::string helper = "_" + fn;
  std::string s = "#compdef " + program + "\n# zsh completion for " + program +
                  ", made from the program's parser: " + program + " --completion-script zsh\n\n";
  if (Any(scopes, Kind::Port)) {
    s += "# The ports there are now, as the program lists them, or device paths.\n" + helper +
         "_ports() {\n"
         "  if [[ $PREFIX == [/.]* ]]; then\n"
         "    _files\n"
         "    return\n"
         "  fi\n"
         "  local -a ports\n"
         "  local line\n"
         "  for line in ${(f)\"$(${~" +
         helper +
         "_program} --completion-ports 2>/dev/null)\"}; do\n"
         "    ports+=(\"${${line%%$'\\t'*}//:/\\\\:}:${line#*$'\\t'}\")\n"
         "  done\n"
         "  _describe -t ports port ports\n"
         "}\n\n";
  }
  if (Any(scopes, Kind::Today)) {
    s += helper +
         "_today() {\n"
         "  local -a dates\n"
         "  dates=(\"$(" +
         kToday +
         "):today (UTC)\")\n"
         "  _describe -t dates date dates\n"
         "}\n\n";
  }
  for (const Value& v : Helpers(scopes)) {
    s += helper + "_value_" + v.helper + "() {\n  local -a values\n  values=(\n";
    for (const ValueWord& w : v.words) {
      const std::string word = ZshEscaped(w.word, ":");
      s += "    " + ShQuoted(w.description.empty() ? word : word + ":" + w.description) + "\n";
    }
    s += "  )\n  _describe -t values " + ShQuoted(v.name) + " values\n}\n\n";
  }
  for (const Scope& scope : scopes) s += ZshFunction(program, scopes, scope);
  return s + fn + " \"$@\"\n";
}

// Inside single quotes of fish.
std::string FishQuoted(const std::string& text) {
  std::string q = "'";
  for (char c : text) {
    // Fish knows two escapes inside single quotes, for the backslash and for the quote itself.
    if (c == '\\' || c == '\'') q += '\\';
    q += c;
  }
  return q + "'";
}

std::string FishCondition(const Scope& scope, const std::string& fn) {
  return fn + "_in " + FishQuoted(Joined(scope.path, " "));
}

// FN_command: the command the line names so far, "" for none; an option's
// value is no command, whatever its text. FN_in COMMAND: whether it is
// COMMAND.
std::string FishCommandFunction(const std::vector<Scope>& scopes, const std::string& fn) {
  std::string s = "function " + fn +
                  "_command\n"
                  "    set -l command ''\n"
                  "    set -l value 0\n"
                  "    for word in (commandline -opc)[2..-1]\n"
                  "        if test $value -eq 1\n"
                  "            set value 0\n"
                  "            continue\n"
                  "        end\n"
                  "        switch \"$command:$word\"\n";
  std::vector<std::string> withValue;
  for (const Scope& scope : scopes) {
    const std::string key = Joined(scope.path, " ") + ":";
    for (const Flag& f : AllFlags(scope)) {
      if (f.value.kind == Kind::None) continue;
      for (const std::string& n : f.names) withValue.push_back(FishQuoted(key + n));
    }
  }
  if (!withValue.empty()) {
    s += "            case " + Joined(withValue, " ") + "\n                set value 1\n";
  }
  for (const Scope& scope : scopes) {
    for (const std::string& c : scope.commands) {
      std::vector<std::string> sub = scope.path;
      sub.push_back(c);
      s += "            case " + FishQuoted(Joined(scope.path, " ") + ":" + c) +
           "\n                set command " + FishQuoted(Joined(sub, " ")) + "\n";
    }
  }
  return s +
         "        end\n"
         "    end\n"
         "    echo $command\n"
         "end\n\n"
         "function " +
         fn +
         "_in\n"
         "    set -l command (" +
         fn +
         "_command)\n"
         "    test \"$command\" = \"$argv[1]\"\n"
         "end\n\n";
}

std::string FishValue(const Value& v, const std::string& fn) {
  switch (v.kind) {
    case Kind::File:
      return " -r -F";
    case Kind::Port:
      return " -x -a '(" + fn + "_ports)'";
    case Kind::Today:
      return " -x -a " + FishQuoted("(" + std::string(kToday) + ")");
    case Kind::Words:
      if (!v.helper.empty()) return " -x -a '(" + fn + "_value_" + v.helper + ")'";
      return " -x -a " + FishQuoted(JoinedWords(v.words, " "));
    default:
      return " -x";
  }
}

std::string Fish(const std::string& program, const std::vector<Scope>& scopes) {
  const std::string fn = "__" + Identifier(program);
  std::string s = "# fish completion for " + program +
                  ", made from the program's parser: " + program + " --completion-script fish\n\n";
  if (Any(scopes, Kind::Port)) {
    s += "# The ports there are now, as the program lists them, or device paths.\n"
         "function " +
         fn +
         "_ports\n"
         "    set -l cur (commandline -ct)\n"
         "    if string match -q -r -- '^[/.]' $cur\n"
         "        __fish_complete_path $cur\n"
         "        return\n"
         "    end\n"
         "    set -l program (commandline -opc)[1]\n"
         "    $program --completion-ports 2>/dev/null\n"
         "end\n\n";
  }
  for (const Value& v : Helpers(scopes)) {
    s += "function " + fn + "_value_" + v.helper + "\n";
    for (const ValueWord& w : v.words) {
      s += "    printf '%s\\t%s\\n' " + FishQuoted(w.word) + " " + FishQuoted(w.description) + "\n";
    }
    s += "end\n\n";
  }
  s += FishCommandFunction(scopes, fn);
  s += "complete -c " + program + " -f\n";
  for (const Scope& scope : scopes) {
    const std::string head =
        "complete -c " + program + " -n " + FishQuoted(FishCondition(scope, fn));
    s += "\n";
    for (const Scope& sub : scopes) {
      if (sub.path.size() == scope.path.size() + 1 &&
          std::equal(scope.path.begin(), scope.path.end(), sub.path.begin())) {
        s += head + " -a " + sub.path.back() + " -d " + FishQuoted(sub.help) + "\n";
      }
    }
    for (const Flag& f : AllFlags(scope)) {
      std::string names;
      for (const std::string& n : f.names) {
        names += n.size() == 2 ? " -s " + n.substr(1) : " -l " + n.substr(2);
      }
      const std::string value = f.value.kind == Kind::None ? "" : FishValue(f.value, fn);
      s += head + names + value + " -d " + FishQuoted(f.help) + "\n";
    }
    if (scope.operand.kind == Kind::File) s += head + " -F\n";
    if (scope.operand.kind == Kind::Words) {
      s += head + " -a " + FishQuoted(JoinedWords(scope.operand.words, " ")) + "\n";
    }
  }
  return s;
}

}  // namespace

std::optional<std::string> CompletionScript(const CLI::App& app, std::string_view shell,
                                            const ValueHints& hints) {
  std::vector<Scope> scopes;
  Collect(app, {}, {}, hints, scopes);
  const std::string program = app.get_name();
  if (shell == "bash") return Bash(program, scopes);
  if (shell == "zsh") return Zsh(program, scopes);
  if (shell == "fish") return Fish(program, scopes);
  return std::nullopt;
}

std::optional<int> PrintCompletionScript(const CLI::App& app, int argc, char** argv,
                                         const ValueHints& hints) {
  if (argc != 3 || std::string_view(argv[1]) != "--completion-script") return std::nullopt;
  const auto script = CompletionScript(app, argv[2], hints);
  if (!script) {
    std::fprintf(stderr, "%s: --completion-script: bash, zsh or fish\n", app.get_name().c_str());
    return 2;
  }
  std::fputs(script->c_str(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

ValueHint ControllerCodeHint() {
  ValueHint hint;
  for (int code = 0; code <= 255; ++code) {
    const proto::ProfileRow* profile =
        proto::FindProfile(proto::Fold(proto::kControllerFolding, code));
    if (profile == nullptr) continue;
    hint.words.push_back({std::to_string(code), "family " + std::to_string(profile->family) + ", " +
                                                    std::to_string(profile->mcuCount) +
                                                    (profile->mcuCount == 1 ? " MCU" : " MCUs")});
  }
  return hint;
}

}  // namespace velkor::cli
