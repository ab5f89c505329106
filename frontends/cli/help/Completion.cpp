/*
 * Turns the parser's own tree of commands and options into a completion script for bash, zsh or
 * fish. Collect flattens the tree into a list of scopes, parents before their children, and one
 * generator per shell writes text from that list. Nothing else is shared between the generators
 * but small helpers for joining, naming and quoting. The scope with the empty path stands for the
 * program itself; zsh and fish find a scope's children by comparing paths, while bash keys its
 * tables by the joined path.
 */
#include "Completion.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace velkor::cli {
namespace {

// What a value is, from the name the help gives it.
enum class Kind { None, Text, File, Port, Words };

// `words` is filled only for Kind::Words. Kind::None means that no value is to be completed, which
// the generators test before they use the rest.
struct Value {
  Kind kind = Kind::None;
  std::string name;
  std::vector<std::string> words;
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
std::vector<std::string> ChoicesOf(const std::string& typeName) {
  // "MODE:{a,b}" gives a and b. A colon that no brace follows belongs to another part of the type
  // name and is skipped; without a closing brace there are no choices.
  for (std::size_t at = typeName.find(':'); at != std::string::npos;
       at = typeName.find(':', at + 1)) {
    const std::size_t open = at + 1;
    if (open >= typeName.size() || typeName[open] != '{') continue;
    const std::size_t close = typeName.find('}', open);
    if (close == std::string::npos) break;
    std::vector<std::string> words;
    std::string word;
    // The closing brace is visited too, so that it ends the last word as a comma ends the others.
    // Empty words are dropped.
    for (std::size_t i = open + 1; i <= close; ++i) {
      if (i == close || typeName[i] == ',') {
        if (!word.empty()) words.push_back(word);
        word.clear();
      } else {
        word += typeName[i];
      }
    }
    return words;
  }
  return {};
}

Value ValueNamed(const std::string& name, const std::string& typeName) {
  Value v;
  v.name = name;
  v.words = ChoicesOf(typeName);
  // A fixed set of choices wins over the name: a FILE with choices completes those words, not
  // files.
  if (!v.words.empty()) {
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

Flag FlagOf(const CLI::Option& o) {
  Flag f;
  for (const auto& s : o.get_snames()) f.names.push_back("-" + s);
  for (const auto& l : o.get_lnames()) f.names.push_back("--" + l);
  f.help = o.get_description();
  // A value that may be left out ("--version [MAJOR.MINOR]") is not asked for.
  if (o.get_type_size() != 0 && o.get_expected_min() > 0) {
    const std::string type = o.get_type_name();
    // The type name carries its checks after a colon, so "PORT:{a,b}" is cut to "PORT"; without a
    // colon `find` gives npos and the whole name stays.
    const std::string name =
        o.get_option_text().empty() ? type.substr(0, type.find(':')) : o.get_option_text();
    f.value = ValueNamed(name, type);
    f.repeats = o.get_expected_max() > 1;
  }
  return f;
}

// Walks the tree depth first. `above` holds the options with a value that the callers' levels hand
// down, and `path` leads to `app`.
void Collect(const CLI::App& app, std::vector<std::string> path, std::vector<Flag> above,
             std::vector<Scope>& scopes) {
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
    scope.flags.push_back(FlagOf(*o));
  }
  // Without fallthrough the parser hands no option back up, so the list starts anew here, and the
  // commands below no longer see what came from above either.
  if (app.get_fallthrough()) scope.inherited = above;
  std::vector<Flag> below = scope.inherited;
  // Switches are not handed down: `inherited` serves to complete values, and a switch has none.
  for (const Flag& f : scope.flags) {
    if (f.value.kind != Kind::None) below.push_back(f);
  }
  // Leaves out hidden commands, and option groups, which CLI11 keeps as subcommands without a
  // name.
  std::vector<const CLI::App*> commands = app.get_subcommands(
      [](const CLI::App* c) { return !c->get_group().empty() && !c->get_name().empty(); });
  for (const CLI::App* c : commands) scope.commands.push_back(c->get_name());
  // Stored before the recursion, which puts each command ahead of its own subcommands.
  scopes.push_back(scope);
  for (const CLI::App* c : commands) {
    std::vector<std::string> sub = path;
    sub.push_back(c->get_name());
    Collect(*c, sub, below, scopes);
  }
}

// Tells the generators whether to write their ports function. Inherited options need no look of
// their own, as each is also among the flags of a scope further up.
bool AnyPort(const std::vector<Scope>& scopes) {
  for (const Scope& s : scopes) {
    for (const Flag& f : s.flags) {
      if (f.value.kind == Kind::Port) return true;
    }
  }
  return false;
}

std::string Joined(const std::vector<std::string>& words, const std::string& between) {
  std::string text;
  // An empty list gives an empty text, which is how the program's own scope gets the key ":" in
  // bash.
  for (const std::string& w : words) text += (text.empty() ? "" : between) + w;
  return text;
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

// Inside single quotes of sh and zsh.
std::string ShQuoted(const std::string& text) {
  std::string q = "'";
  // A single quote cannot be escaped inside single quotes, so the string is closed, an escaped
  // quote added and the string opened again: it's becomes 'it'\''s'.
  for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// The script has a lookup function, which tells what an option's value is, and a main function
// that finds the command typed so far and then completes the current word.
std::string Bash(const std::string& program, const std::vector<Scope>& scopes) {
  const std::string fn = "_" + Identifier(program);
  std::string s = "# bash completion for " + program +
                  "                        -*- shell-script -*-\n"
                  "# Made from the program's parser: " +
                  program + " --completion-script bash\n\n";
  if (AnyPort(scopes)) {
    s += fn +
         "_ports()\n"
         "{\n"
         "    local cur=$1 ports n\n"
         "    if [[ $cur == /* ]]; then\n"
         "        COMPREPLY=($(compgen -f -- \"$cur\"))\n"
         "        compopt -o filenames 2>/dev/null\n"
         "        return\n"
         "    fi\n"
         "    ports=\"usb: serial: /dev/tty\"\n"
         "    for ((n = 1; n <= 255; n++)); do\n"
         "        ports+=\" COM$n\"\n"
         "    done\n"
         "    COMPREPLY=($(compgen -W \"$ports\" -- \"$cur\"))\n"
         "    # usb:, serial: and /dev/tty only begin a port text.\n"
         "    [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} != COM* ]] && compopt -o nospace "
         "2>/dev/null\n"
         "}\n\n";
  }
  // The main function asks this lookup twice: to step over values while it searches for the
  // command, and to learn whether the word before the cursor wants a value.
  s += "# " + fn +
       "_value COMMAND WORD: what the option WORD of COMMAND takes (file, port,\n"
       "# text or words:LIST); fails for a word that is no option with a value.\n" +
       fn + "_value()\n{\n    case \"$1:$2\" in\n";
  const auto kindText = [](const Value& v) {
    switch (v.kind) {
      case Kind::File:
        return std::string("\"file\"");
      case Kind::Port:
        return std::string("\"port\"");
      case Kind::Words:
        return "\"words:" + Joined(v.words, " ") + "\"";
      default:
        return std::string("\"text\"");
    }
  };
  for (const Scope& scope : scopes) {
    // The key tells equal option names of different commands apart: "update:--port" for `update`,
    // ":--port" for the program itself.
    const std::string key = Joined(scope.path, " ") + ":";
    std::vector<Flag> all = scope.inherited;
    all.insert(all.end(), scope.flags.begin(), scope.flags.end());
    for (const Flag& f : all) {
      // A switch gets no case and ends in the final `return 1`, so the word after it is not taken
      // for its value.
      if (f.value.kind == Kind::None) continue;
      std::vector<std::string> patterns;
      for (const std::string& n : f.names) patterns.push_back("\"" + key + n + "\"");
      s += "        " + Joined(patterns, " | ") + ") echo " + kindText(f.value) + " ;;\n";
    }
  }
  s += "        *) return 1 ;;\n    esac\n}\n\n";

  // For `velkor-loader update --port COM3 --e` the loop sets the command to "update", then finds
  // that --port takes a value and steps over COM3. Without that step a value spelled like a
  // command would change the command.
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
       fn +
       "_value \"$command\" \"${words[i]}\" >/dev/null; then\n"
       "            ((i++))\n"
       "            continue\n"
       "        fi\n"
       "        case \"$command:${words[i]}\" in\n";
  for (const Scope& scope : scopes) {
    for (const std::string& c : scope.commands) {
      std::vector<std::string> sub = scope.path;
      sub.push_back(c);
      // Each case goes one level down from the command found so far: ":update" sets "update", and
      // a subcommand appends its name after a blank.
      s += "            \"" + Joined(scope.path, " ") + ":" + c + "\") command=\"" +
           Joined(sub, " ") + "\" ;;\n";
    }
  }
  // At the first word `prev` is the program itself, hence the test of `cword`. `kind` is declared
  // apart from its assignment, because `local` would replace the lookup's exit status with its
  // own.
  s += "        esac\n"
       "    done\n\n"
       "    if ((cword > 1)) && kind=$(" +
       fn +
       "_value \"$command\" \"$prev\"); then\n"
       "        case $kind in\n"
       "            file)\n"
       "                COMPREPLY=($(compgen -f -- \"$cur\"))\n"
       "                compopt -o filenames 2>/dev/null\n"
       "                ;;\n";
  // Written only together with the ports function it calls. Bash normally breaks words at colons,
  // so where bash-completion is loaded its helper trims the part of a match before the colon that
  // is already on the line.
  if (AnyPort(scopes)) {
    s += "            port)\n"
         "                " +
         fn +
         "_ports \"$cur\"\n"
         "                declare -F __ltrim_colon_completions >/dev/null && "
         "__ltrim_colon_completions \"$cur\"\n"
         "                ;;\n";
  }
  // The kind "text" matches no case: the function returns without suggestions instead of offering
  // options where a free value belongs.
  s += "            words:*) COMPREPLY=($(compgen -W \"${kind#words:}\" -- \"$cur\")) ;;\n"
       "        esac\n"
       "        return\n"
       "    fi\n\n"
       "    local options='' commands='' operand=''\n"
       "    case $command in\n";
  for (const Scope& scope : scopes) {
    std::vector<std::string> names;
    // Only the command's own options are listed; the inherited ones appear in the lookup alone.
    for (const Flag& f : scope.flags) names.insert(names.end(), f.names.begin(), f.names.end());
    s += "        \"" + Joined(scope.path, " ") + "\")\n";
    s += "            options=\"" + Joined(names, " ") + "\"\n";
    if (!scope.commands.empty())
      s += "            commands=\"" + Joined(scope.commands, " ") + "\"\n";
    if (scope.operand.kind != Kind::None) {
      s += "            operand=" + kindText(scope.operand) + "\n";
    }
    s += "            ;;\n";
  }
  // The order decides: a leading dash asks for options, then come subcommands, then the operand.
  // Options are also offered on an empty word beside the subcommands, and where the command has
  // neither subcommands nor operand. A text operand gets no suggestions.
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

std::string ZshAction(const Value& v, const std::string& fn) {
  switch (v.kind) {
    case Kind::File:
      return "_files";
    case Kind::Port:
      // `fn` has to be the program's base name, as there is one ports function for all commands.
      return fn + "_ports";
    case Kind::Words:
      return "(" + Joined(v.words, " ") + ")";
    default:
      // A single blank as the action makes _arguments show the message without offering matches.
      return " ";
  }
}

std::string ZshFunction(const std::string& program, const std::vector<Scope>& scopes,
                        const Scope& scope) {
  const std::string base = "_" + Identifier(program);
  std::string fn = base;
  // The name grows by one part per command, _velkor_loader_update for `update`. The parent's
  // `case` below builds the same name for its call, so the two must change together.
  for (const std::string& p : scope.path) fn += "_" + Identifier(p);
  std::vector<std::string> specs;
  for (const Flag& f : scope.flags) {
    std::string described = "[" + ZshEscaped(f.help, "[]") + "]";
    if (f.value.kind != Kind::None) {
      described += ":" + ZshEscaped(f.value.name, ":") + ":" + ZshAction(f.value, base);
    }
    if (f.repeats) {
      std::vector<std::string> each;
      // The star lets the option be given again; each spelling gets a spec of its own, without an
      // exclusion list.
      for (const std::string& n : f.names) each.push_back(ShQuoted("*" + n + described));
      specs.push_back(Joined(each, " "));
    } else if (f.names.size() > 1) {
      // The braces stay outside the quotes so that zsh expands them into one spec per spelling.
      // The list in parentheses stops offering -p once --port is there, and the reverse.
      specs.push_back(ShQuoted("(" + Joined(f.names, " ") + ")") + "{" + Joined(f.names, ",") +
                      "}" + ShQuoted(described));
    } else {
      specs.push_back(ShQuoted(f.names.front() + described));
    }
  }
  std::string s = fn + "() {\n";
  // A command without subcommands needs no states: its options and its operand fit in one
  // _arguments call.
  if (scope.commands.empty()) {
    if (scope.operand.kind != Kind::None) {
      specs.push_back(ShQuoted(":" + ZshEscaped(scope.operand.name, ":") + ":" +
                               ZshAction(scope.operand, base)));
    }
    return s + "  _arguments -s -S \\\n    " + Joined(specs, " \\\n    ") + "\n}\n\n";
  }
  // The first word goes to the state "command", the rest to "args". The double colon narrows
  // `words` to that rest, so $words[1] in the script is the subcommand.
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
    // Keeps direct children only: one name longer and with the same beginning. The length is
    // compared first, so that std::equal cannot run past the end of a shorter path.
    if (sub.path.size() != scope.path.size() + 1 ||
        !std::equal(scope.path.begin(), scope.path.end(), sub.path.begin())) {
      continue;
    }
    // _describe splits at the first colon without a backslash, so the name is escaped while the
    // help may contain colons as they are.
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
  const std::string fn = "_" + Identifier(program);
  // The #compdef tag has to be the first line, where compinit looks for it.
  std::string s = "#compdef " + program + "\n# zsh completion for " + program +
                  ", made from the program's parser: " + program + " --completion-script zsh\n\n";
  if (AnyPort(scopes)) {
    // The empty suffix given for usb: and serial: keeps zsh from adding a blank, since these only
    // begin a port text.
    s += fn +
         "_ports() {\n"
         "  local -a ports\n"
         "  ports=(COM{1..255})\n"
         "  _alternative 'ports:port:compadd -a ports' \\\n"
         "    'selectors:selector:compadd -S \"\" usb: serial:' 'devices:device path:_files'\n"
         "}\n\n";
  }
  for (const Scope& scope : scopes) s += ZshFunction(program, scopes, scope);
  // An autoloaded file runs as the body of the function on its first use, so it has to end by
  // calling the function it has just defined.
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

// Says when a scope's lines apply: its commands have been typed and none of its subcommands has.
// With `update` and `version` the program's own options are offered until one of the two is on the
// line.
std::string FishCondition(const Scope& scope) {
  std::vector<std::string> parts;
  for (const std::string& p : scope.path) parts.push_back("__fish_seen_subcommand_from " + p);
  if (!scope.commands.empty()) {
    parts.push_back("not __fish_seen_subcommand_from " + Joined(scope.commands, " "));
  }
  return Joined(parts, "; and ");
}

std::string FishValue(const Value& v, const std::string& fn) {
  switch (v.kind) {
    case Kind::File:
      // -r asks for a value and -F allows files again, which the script turns off for the whole
      // program; -x in the other cases asks for a value and keeps files out.
      return " -r -F";
    case Kind::Port:
      return " -x -a '(" + fn + "_ports)'";
    case Kind::Words:
      return " -x -a " + FishQuoted(Joined(v.words, " "));
    default:
      return " -x";
  }
}

std::string Fish(const std::string& program, const std::vector<Scope>& scopes) {
  const std::string fn = "__" + Identifier(program);
  std::string s = "# fish completion for " + program +
                  ", made from the program's parser: " + program + " --completion-script fish\n\n";
  if (AnyPort(scopes)) {
    // COM(seq 255) expands to COM1 up to COM255, one per line; a word that begins with a slash is
    // completed as a path instead.
    s += "function " + fn +
         "_ports\n"
         "    set -l cur (commandline -ct)\n"
         "    if string match -q -- '/*' $cur\n"
         "        __fish_complete_path $cur\n"
         "        return\n"
         "    end\n"
         "    printf '%s\\n' usb: serial: /dev/tty COM(seq 255)\n"
         "end\n\n";
  }
  // Turns file names off everywhere, so the options and operands that take a file have to ask for
  // them with -F.
  s += "complete -c " + program + " -f\n";
  for (const Scope& scope : scopes) {
    const std::string head = "complete -c " + program + " -n " + FishQuoted(FishCondition(scope));
    s += "\n";
    for (const Scope& sub : scopes) {
      if (sub.path.size() == scope.path.size() + 1 &&
          std::equal(scope.path.begin(), scope.path.end(), sub.path.begin())) {
        s += head + " -a " + sub.path.back() + " -d " + FishQuoted(sub.help) + "\n";
      }
    }
    for (const Flag& f : scope.flags) {
      std::string names;
      for (const std::string& n : f.names) {
        // Two characters mean a short name: -p becomes "-s p" and --port becomes "-l port".
        names += n.size() == 2 ? " -s " + n.substr(1) : " -l " + n.substr(2);
      }
      const std::string value = f.value.kind == Kind::None ? "" : FishValue(f.value, fn);
      s += head + names + value + " -d " + FishQuoted(f.help) + "\n";
    }
    if (scope.operand.kind == Kind::File) s += head + " -F\n";
    if (scope.operand.kind == Kind::Words) {
      s += head + " -a " + FishQuoted(Joined(scope.operand.words, " ")) + "\n";
    }
  }
  return s;
}

}  // namespace

// An unknown shell gives nullopt. The command the script completes is the parser's name, so `app`
// must carry the name the program is started by.
std::optional<std::string> CompletionScript(const CLI::App& app, std::string_view shell) {
  std::vector<Scope> scopes;
  Collect(app, {}, {}, scopes);
  const std::string program = app.get_name();
  if (shell == "bash") return Bash(program, scopes);
  if (shell == "zsh") return Zsh(program, scopes);
  if (shell == "fish") return Fish(program, scopes);
  return std::nullopt;
}

// Takes the raw arguments, and only when the request is all there is on the line. Nullopt means
// that nothing was asked of it and the caller goes on; a number is the exit code.
std::optional<int> PrintCompletionScript(const CLI::App& app, int argc, char** argv) {
  if (argc != 3 || std::string_view(argv[1]) != "--completion-script") return std::nullopt;
  const auto script = CompletionScript(app, argv[2]);
  if (!script) {
    std::fprintf(stderr, "%s: --completion-script: bash, zsh or fish\n", app.get_name().c_str());
    return 2;
  }
  std::fputs(script->c_str(), stdout);
  // The text may still sit in the buffer after fputs, so a full disk or a closed pipe can show
  // only at the flush; that gives 1.
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace velkor::cli
