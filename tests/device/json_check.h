// Reads q5vrkd-cli's JSON output with python3's json module, strictly (no NaN or Infinity), and
// evaluates a Python expression over it, so that a test compares facts instead of text.
#pragma once

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

// The value of `expr` (Python, the document bound to d; with lines, d is the list of the objects
// of each line) as Python prints it, or "PARSE ERROR ..." when the text is not strict JSON.
// `scratch` is a folder for the text.
inline std::string JsonEval(const std::string& text, const std::string& expr,
                            const std::string& scratch, bool lines = false)
{
    const std::string doc = scratch + "/doc.json";
    const std::string script = scratch + "/eval.py";
    std::ofstream(doc, std::ios::binary) << text;
    std::ofstream(script) << "import json, sys\n"
                             "def refuse(c): raise ValueError('not JSON: ' + c)\n"
                             "text = open(sys.argv[1], encoding='utf-8', errors='strict').read()\n"
                             "try:\n"
                             "    if sys.argv[3] == '1':\n"
                             "        d = [json.loads(l, parse_constant=refuse)\n"
                             "             for l in text.split('\\n') if l]\n"
                             "    else:\n"
                             "        d = json.loads(text, parse_constant=refuse)\n"
                             "except Exception as e:\n"
                             "    print('PARSE ERROR', e)\n"
                             "    sys.exit(0)\n"
                             "print(eval(sys.argv[2]))\n";
    std::ofstream(scratch + "/expr.txt") << expr;
    const std::string command = "python3 '" + script + "' '" + doc + "' \"$(cat '" + scratch +
                                "/expr.txt')\" " + (lines ? "1" : "0");
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        std::array<char, 4096> buffer{};
        size_t n = 0;
        while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
            out.append(buffer.data(), n);
        pclose(pipe);
    }
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}
