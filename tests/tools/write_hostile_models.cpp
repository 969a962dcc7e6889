// Writes every hostile model into the folder given as the only argument, one file each under its file
// name, for the end-to-end tests that send them to the bridge.
#include "formats/hostile_models.hpp"

#include <filesystem>
#include <fstream>
#include <iostream>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: write_hostile_models FOLDER\n";
        return 2;
    }
    for (const auto& model : zelvo::testing::hostile::models()) {
        const std::string content = model.content();
        std::ofstream out(std::filesystem::path(argv[1]) / model.file_name, std::ios::binary);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        if (!out.flush()) {
            std::cerr << "cannot write " << model.file_name << "\n";
            return 1;
        }
    }
    return 0;
}
