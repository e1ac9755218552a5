// Build-time tool: stores every file under a page build directory as a
// Brotli-compressed entry of a generated C++ table, keyed by its path from
// the directory's root ("/index.html", "/assets/...").
//
//     velnara_embed_assets <output.cpp> <function name> <directory>

#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

bool read_file(const fs::path& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool compress(const std::string& in, std::string& out) {
    std::size_t size = BrotliEncoderMaxCompressedSize(in.size());
    if (size == 0)
        size = in.size() + 1024;
    out.resize(size);
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                               in.size(), reinterpret_cast<const std::uint8_t*>(in.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data()))) {
        return false;
    }
    out.resize(size);
    return true;
}

// A key as a C++ string literal: every byte outside plain ASCII escaped.
std::string literal(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <output.cpp> <function> <directory>\n", argv[0]);
        return 2;
    }
    const fs::path output = argv[1];
    const std::string function = argv[2];
    const fs::path root = argv[3];

    std::vector<fs::path> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        if (it->is_regular_file())
            files.push_back(it->path());
    }
    if (ec) {
        std::fprintf(stderr, "embed_assets: %s: %s\n", root.c_str(), ec.message().c_str());
        return 1;
    }
    std::sort(files.begin(), files.end());

    std::ostringstream cpp;
    cpp << "// Generated from " << root.string() << " at build time; do not edit.\n"
        << "#include \"host/gtk/assets.hpp\"\n\nnamespace velnara::host {\nnamespace {\n";
    std::ostringstream table;
    std::size_t index = 0;
    for (const fs::path& file : files) {
        std::string plain;
        std::string packed;
        if (!read_file(file, plain) || !compress(plain, packed)) {
            std::fprintf(stderr, "embed_assets: cannot read or compress %s\n", file.c_str());
            return 1;
        }
        cpp << "const unsigned char asset_" << index << "[] = {";
        for (std::size_t i = 0; i < packed.size(); ++i) {
            if (i % 24 == 0)
                cpp << "\n";
            cpp << static_cast<unsigned>(static_cast<unsigned char>(packed[i])) << ",";
        }
        cpp << "};\n";
        const std::string key = "/" + fs::relative(file, root).generic_string();
        table << "    {" << literal(key) << ", {asset_" << index << ", " << packed.size() << "}, "
              << plain.size() << "},\n";
        ++index;
    }
    if (index == 0) {
        cpp << "}  // namespace\n\nAssetTable " << function << "() { return {}; }\n";
    } else {
        cpp << "const Asset table[] = {\n"
            << table.str() << "};\n}  // namespace\n\nAssetTable " << function
            << "() { return AssetTable(table, " << index << "); }\n";
    }
    cpp << "\n}  // namespace velnara::host\n";

    const fs::path temporary = output.string() + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << cpp.str();
        if (!out) {
            std::fprintf(stderr, "embed_assets: cannot write %s\n", temporary.c_str());
            return 1;
        }
    }
    fs::rename(temporary, output, ec);
    if (ec) {
        std::fprintf(stderr, "embed_assets: %s\n", ec.message().c_str());
        return 1;
    }
    return 0;
}
