// The warm C# compiler: keeps Mono's compiler loaded in one process and
// compiles one request at a time, answering what mcs would print.
//
// Request on standard input:  a line with the argument count N, then N lines,
//                             one compiler argument each (as given to mcs).
// Answer on standard output:  a line "<status> <byte count>", then that many
//                             bytes of the compiler's output (UTF-8).
// Status 0 means the compile succeeded, 1 that it failed. End of input ends
// the helper.
//
//   mono csharp_compile_helper.exe [path of mcs.exe]
//
// Without an argument the compiler is the mcs.exe beside the running Mono's
// class library, the one /usr/bin/mcs starts.
using System;
using System.IO;
using System.Reflection;
using System.Runtime.CompilerServices;
using System.Text;

static class CompileHelper {
  static string compilerPath;

  static int Main(string[] args) {
    string libraryDir = Path.GetDirectoryName(typeof(object).Assembly.Location);
    compilerPath = args.Length > 0 ? args[0] : Path.Combine(libraryDir, "mcs.exe");
    AppDomain.CurrentDomain.AssemblyResolve += (sender, e) =>
        new AssemblyName(e.Name).Name == "mcs" ? Assembly.LoadFrom(compilerPath) : null;
    return Serve();
  }

  // Kept apart from Main so the compiler's types are resolved only after the
  // resolver above is in place.
  [MethodImpl(MethodImplOptions.NoInlining)]
  static int Serve() {
    var utf8 = new UTF8Encoding(false);
    var input = new StreamReader(Console.OpenStandardInput(), utf8);
    Stream output = Console.OpenStandardOutput();
    string countLine;
    while ((countLine = input.ReadLine()) != null) {
      int count;
      if (!int.TryParse(countLine, out count) || count < 0) return 2;
      var arguments = new string[count];
      for (int i = 0; i < count; i++) {
        arguments[i] = input.ReadLine();
        if (arguments[i] == null) return 2;
      }
      Answer(output, utf8, arguments);
    }
    return 0;
  }

  static void Answer(Stream output, Encoding utf8, string[] arguments) {
    var printed = new StringWriter();
    TextWriter stdout = Console.Out, stderr = Console.Error;
    // Whatever the compiler prints itself joins its diagnostics instead of
    // breaking the answer framing.
    Console.SetOut(printed);
    Console.SetError(printed);
    bool ok;
    try {
      ok = Mono.CSharp.CompilerCallableEntryPoint.InvokeCompiler(arguments, printed);
    } catch (Exception e) {
      printed.WriteLine(e.ToString());
      ok = false;
    } finally {
      Console.SetOut(stdout);
      Console.SetError(stderr);
    }
    byte[] body = utf8.GetBytes(printed.ToString());
    byte[] head = utf8.GetBytes((ok ? 0 : 1) + " " + body.Length + "\n");
    output.Write(head, 0, head.Length);
    output.Write(body, 0, body.Length);
    output.Flush();
  }
}
