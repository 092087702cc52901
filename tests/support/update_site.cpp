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

Package make_package(const std::filesystem::path& client_dir, const std::filesystem::path& out_dir,
                     const std::vector<std::string>& extra_args) {
  std::vector<std::string> args{"pack", client_dir.string(), "--site", out_dir.string()};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  ProcessOutcome r = run_publisher(args);
  EXPECT_EQ(r.exit_status, 0) << r.output;
  Package p;
  if (r.exit_status != 0) return p;
  Record response = Record::parse(slurp(out_dir / "api" / "app" / "version"));
  p.sha256 = response["sha256"].get<std::string>();
  p.zip_bytes = slurp(out_dir / "files" / ("brellium_client_" + response["version"].get<std::string>() + ".zip"));
  return p;
}

Package make_unchecked_package(const std::filesystem::path& client_dir, const std::filesystem::path& out_dir) {
  std::filesystem::create_directories(out_dir);
  const auto zip = out_dir / "unchecked.zip";
  ProcessOutcome r = run_process(
      {kPython, "-c",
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
  p.sha256 = r.output.substr(0, 64);
  p.zip_bytes = slurp(zip);
  return p;
}

std::string version_response(const std::string& version, const std::string& url, const std::string& sha) {
  Record r = Record::object();
  r["version"] = version;
  r["download_url"] = url;
  r["sha256"] = sha;
  return r.dump();
}

}  // namespace brellium::testing
