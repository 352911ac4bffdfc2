// A stand-in for frpc, built only into build/tests/ beside the test binaries
// and the harness; it never stands beside the app.
//
// It takes "-c PATH" like frpc, reads the access token from the configuration
// file and follows the directives in it, separated by ";":
//   record=FILE   write "pid\nargv[0]\nargv[1]\n…" to FILE (atomically)
//   out=TEXT      print TEXT and a line end on stdout
//   err=TEXT      the same on stderr
//   outhex=HEX    print these bytes and a line end on stdout
//   raw=TEXT      print TEXT on stdout without a line end
//   sleepms=N     sleep N milliseconds
//   exit=N        exit with code N
// After the last directive it waits until it is killed.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Reads a TOML basic string starting after its opening quote.
std::string toml_string(const std::string& s, size_t i) {
  std::string out;
  for (; i < s.size() && s[i] != '"'; ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    char e = s[++i];
    switch (e) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case 'u': {
        unsigned cp = static_cast<unsigned>(std::stoul(s.substr(i + 1, 4), nullptr, 16));
        i += 4;
        if (cp < 0x80) {
          out += static_cast<char>(cp);
        } else if (cp < 0x800) {
          out += static_cast<char>(0xC0 | (cp >> 6));
          out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
          out += static_cast<char>(0xE0 | (cp >> 12));
          out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          out += static_cast<char>(0x80 | (cp & 0x3F));
        }
        break;
      }
      default:
        out += e;
    }
  }
  return out;
}

void write_all(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]) != "-c") {
    std::cerr << "usage: frpc -c CONFIG\n";
    return 2;
  }
  std::ifstream in(argv[2]);
  std::stringstream text;
  text << in.rdbuf();
  std::string config = text.str();
  const std::string key = "metadatas.authtoken = \"";
  size_t at = config.find(key);
  if (at == std::string::npos) {
    std::cerr << "no token in " << argv[2] << "\n";
    return 3;
  }
  std::string token = toml_string(config, at + key.size());

  std::stringstream directives(token);
  for (std::string d; std::getline(directives, d, ';');) {
    size_t eq = d.find('=');
    std::string name = d.substr(0, eq);
    std::string value = eq == std::string::npos ? "" : d.substr(eq + 1);
    if (name == "record") {
      std::string tmp = value + ".tmp";
      {
        std::ofstream r(tmp);
        r << ::getpid() << "\n";
        for (int i = 0; i < argc; ++i) r << argv[i] << "\n";
      }
      std::rename(tmp.c_str(), value.c_str());
    } else if (name == "out") {
      write_all(1, value + "\n");
    } else if (name == "err") {
      write_all(2, value + "\n");
    } else if (name == "raw") {
      write_all(1, value);
    } else if (name == "outhex") {
      std::string bytes;
      for (size_t i = 0; i + 1 < value.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(value.substr(i, 2), nullptr, 16));
      }
      write_all(1, bytes + "\n");
    } else if (name == "sleepms") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(value)));
    } else if (name == "exit") {
      return std::stoi(value);
    }
  }
  for (;;) ::pause();
}
