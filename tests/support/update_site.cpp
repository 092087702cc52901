/*
 * Builds update packages, keys and version responses for tests by running outside programs (the
 * publisher, Python, sha256sum) and reading back what they leave on disk or print. A client tree
 * written by make_client goes through make_package or make_unchecked_package, which give its zip
 * bytes and digest, and version_response words an offer for them. The functions share no state:
 * they meet only in the directories the caller names. Where a tool's exit status is checked,
 * EXPECT_EQ records the failure and the function still returns a value.
 */
#include "tests/support/update_site.h"

#include <gtest/gtest.h>

#include "launcher/base/json_record.h"
#include "tests/support/temp_dir.h"

namespace brellium::testing {

std::string publisher_path() { return std::string(BRELLIUM_BIN_DIR) + "/brellium_publish"; }

ProcessOutcome run_publisher(const std::vector<std::string>& args) {
  std::vector<std::string> command{publisher_path()};
  command.insert(command.end(), args.begin(), args.end());
  return run_process(command);
}

std::string make_key_pair(const std::filesystem::path& public_file, const std::filesystem::path& secret_file,
                          bool freshness) {
  std::vector<std::string> args{"keygen", "--public", public_file.string(), "--secret", secret_file.string()};
  // The switch goes in behind the subcommand, giving "keygen --freshness --public ...".
  if (freshness) args.insert(args.begin() + 1, "--freshness");
  ProcessOutcome r = run_publisher(args);
  EXPECT_EQ(r.exit_status, 0) << r.output;
  return r.exit_status == 0 ? public_key_line(public_file) : "";
}

std::string public_key_line(const std::filesystem::path& public_file) {
  std::string text = slurp(public_file);
  if (text.empty()) return "";
  // Dropping the final newline lets rfind stop at the one before the last line: "note\nQUJD\n"
  // gives "QUJD". In a one-line file rfind finds nothing, and npos + 1 wraps to 0, so the whole
  // line is returned. The file must end in a newline.
  text.pop_back();
  return text.substr(text.rfind('\n') + 1);
}

Package make_package(const std::filesystem::path& client_dir, const std::filesystem::path& out_dir,
                     const std::vector<std::string>& extra_args) {
  std::vector<std::string> args{"pack", client_dir.string(), "--site", out_dir.string()};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  ProcessOutcome r = run_publisher(args);
  EXPECT_EQ(r.exit_status, 0) << r.output;
  Package p;
  // After a failed run the Package stays empty, and the site's files are not read.
  if (r.exit_status != 0) return p;
  Record response = Record::parse(slurp(out_dir / "api" / "app" / "version"));
  // The digest is the one the publisher put in its response, not one computed here. The version
  // beside it leads to the archive: "1.2.0" means files/brellium_client_1.2.0.zip.
  p.sha256 = response["sha256"].get<std::string>();
  p.zip_bytes = slurp(out_dir / "files" / ("brellium_client_" + response["version"].get<std::string>() + ".zip"));
  return p;
}

Package make_unchecked_package(const std::filesystem::path& client_dir, const std::filesystem::path& out_dir) {
  std::filesystem::create_directories(out_dir);
  const auto zip = out_dir / "unchecked.zip";
  // Sorting dirs in place also fixes the order in which os.walk descends, so the members come in
  // the same order each time. Only files are added, so an empty folder leaves no entry. The digest
  // is taken after the with block has closed the archive and written its directory.
  ProcessOutcome r = run_process({kPython, "-c",
                                  "import hashlib, os, sys, zipfile\n"
                                  "src, out = sys.argv[1], sys.argv[2]\n"
                                  "with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:\n"
                                  "    for d, dirs, files in os.walk(src):\n"
                                  "        dirs.sort()\n"
                                  "        for f in sorted(files):\n"
                                  "            p = os.path.join(d, f)\n"
                                  "            z.write(p, os.path.relpath(p, src))\n"
                                  "print(hashlib.sha256(open(out, 'rb').read()).hexdigest())\n",
                                  client_dir.string(), zip.string()});
  EXPECT_EQ(r.exit_status, 0) << r.output;
  Package p;
  // A SHA-256 digest is 64 hex digits; the cut drops the newline that print adds.
  p.sha256 = r.output.substr(0, 64);
  p.zip_bytes = slurp(zip);
  return p;
}

// The three values are written as given and not compared with any package, so a test can offer a
// digest or version that does not match.
std::string version_response(const std::string& version, const std::string& url, const std::string& sha) {
  Record r = Record::object();
  r["version"] = version;
  r["download_url"] = url;
  r["sha256"] = sha;
  return r.dump();
}

void make_client(const std::filesystem::path& dir, const std::string& version, const std::string& server_url,
                 const std::string& ui_engine) {
  Record v = Record::object();
  v["version"] = version;
  v["channel"] = "stable";
  if (!ui_engine.empty()) v["ui_engine"] = ui_engine;
  v["auth"] = {{"server_url", server_url}};
  write_file(dir / "version.json", v.dump(2) + "\n");
  // Dumping the version as JSON adds the quotes and escapes that Python reads too: VERSION =
  // "1.2.0".
  write_file(dir / "brellium_app" / "__init__.py", "VERSION = " + Record(version).dump() + "\n");
  write_file(dir / "run_app.py",
             "import os, sys\n"
             "import brellium_app\n"
             "print('client running ' + brellium_app.VERSION, flush=True)\n"
             "sys.exit(int(os.environ.get('APP_EXIT_STATUS', '0')))\n");
}

std::string python_zip(const std::filesystem::path& out,
                       const std::vector<std::pair<std::string, std::string>>& members) {
  std::string script = "import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1],'w')\n";
  for (const auto& [name, data] : members) {
    // One call per pair keeps the caller's order and any repeated names. The dumped strings serve
    // as Python literals, so quotes and line breaks in the data stay inside them.
    script += "z.writestr(" + Record(name).dump() + "," + Record(data).dump() + ")\n";
  }
  script += "z.close()\n";
  ProcessOutcome r = run_process({kPython, "-c", script, out.string()});
  EXPECT_EQ(r.exit_status, 0) << r.output;
  return slurp(out);
}

std::string sha256_hex(const std::filesystem::path& file) {
  // sha256sum prints the digest first and the file name after it.
  return run_process({"/usr/bin/sha256sum", file.string()}).output.substr(0, 64);
}

std::string installed_version(const std::filesystem::path& root) {
  return Record::parse(slurp(root / "version.json"))["version"].get<std::string>();
}

}  // namespace brellium::testing
