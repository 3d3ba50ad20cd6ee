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
//
// The reference assemblies (mscorlib, the default references and every
// /reference:) are read once and kept for the following compiles while the
// options and the referenced files (their size and modification time) stay
// the same: reading a large stub assembly costs more than a whole compile.
// So are the compiler's types made from them and the namespaces they fill,
// which otherwise cost a pass over every referenced type per compile.
// That runs the compiler's own steps through reflection; should this mcs
// lack one of them, every compile goes through its plain entry point.
using System;
using System.Collections;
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
    var compiler = new KeptReferencesCompiler(typeof(Mono.CSharp.CompilerCallableEntryPoint).Assembly);
    string countLine;
    while ((countLine = input.ReadLine()) != null) {
      int count;
      if (!int.TryParse(countLine, out count) || count < 0) return 2;
      var arguments = new string[count];
      for (int i = 0; i < count; i++) {
        arguments[i] = input.ReadLine();
        if (arguments[i] == null) return 2;
      }
      Answer(output, utf8, compiler, arguments);
    }
    return 0;
  }

  static void Answer(Stream output, Encoding utf8, KeptReferencesCompiler compiler, string[] arguments) {
    var printed = new StringWriter();
    TextWriter stdout = Console.Out, stderr = Console.Error;
    // Whatever the compiler prints itself joins its diagnostics instead of
    // breaking the answer framing.
    Console.SetOut(printed);
    Console.SetError(printed);
    bool ok;
    try {
      ok = compiler.Compile(arguments, printed);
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

// mcs's own compile, step by step as its driver makes it, except that the
// reference assemblies come from the compile before when nothing they
// depend on changed.
class KeptReferencesCompiler {
  const BindingFlags Members = BindingFlags.Public | BindingFlags.NonPublic | BindingFlags.Instance | BindingFlags.Static;

  readonly Assembly mcs;
  bool stepsUsable = true;
  // What the last compile read: its key, the loader's type universe, corlib,
  // the loaded references and the namespace they were imported into.
  string keptKey;
  object keptDomain, keptCorlib, keptNames, keptRoot;
  IList keptLoaded;
  // The importer that made the compiler's types of those references, with
  // the built-in types it mapped them to and its tables as they stood before
  // that compile's own assembly and types joined them.
  object keptImporter, keptBuiltins;
  IDictionary keptAssemblies, keptCompiledTypes;
  // The namespaces those references fill, made once and handed to each
  // compile's; null when that import reported anything, which it must again.
  object keptNamespaces;

  public KeptReferencesCompiler(Assembly mcs) { this.mcs = mcs; }

  public bool Compile(string[] arguments, TextWriter printed) {
    if (stepsUsable) {
      try {
        return CompileInSteps(arguments, printed);
      } catch (TargetInvocationException e) {
        // The compiler itself failed: what it kept may be half made.
        Forget();
        printed.WriteLine(e.InnerException != null ? e.InnerException.ToString() : e.ToString());
        return false;
      } catch (Exception e) when (e is MissingMemberException || e is ArgumentException || e is InvalidCastException ||
                                  e is NullReferenceException) {
        // This mcs is made differently: its plain entry point from now on.
        stepsUsable = false;
        Forget();
        var written = printed as StringWriter;
        if (written != null) written.GetStringBuilder().Clear();
      } finally {
        Reset();
      }
    }
    return Mono.CSharp.CompilerCallableEntryPoint.InvokeCompiler(arguments, printed);
  }

  void Forget() {
    keptKey = null;
    keptDomain = keptCorlib = keptNames = keptRoot = null;
    keptLoaded = null;
    keptImporter = keptBuiltins = keptNamespaces = null;
    keptAssemblies = keptCompiledTypes = null;
  }

  void Reset() { Method(Type("Mono.CSharp.CompilerCallableEntryPoint"), "Reset", 0).Invoke(null, null); }

  bool CompileInSteps(string[] arguments, TextWriter printed) {
    var settings = Call(New("Mono.CSharp.CommandLineParser", printed), "ParseArguments", (object)arguments);
    if (settings == null) return false;
    var ctx = New("Mono.CSharp.CompilerContext", settings, New("Mono.CSharp.StreamReportPrinter", printed));
    var report = Get(ctx, "Report");
    Func<bool> failed = () => (int)Get(report, "Errors") > 0;
    string key = ReferenceKey(arguments);
    bool reuse = key != null && key == keptKey;
    // The kept types were made against these built-in types.
    if (reuse) Set(ctx, "builtin_types", keptBuiltins);
    Type("Mono.CSharp.CompilerContext").GetProperty("TimeReporter", Members)
        .SetValue(ctx, New("Mono.CSharp.TimeReporter", false));
    var module = New("Mono.CSharp.ModuleContainer", ctx);
    Type("Mono.CSharp.RootContext").GetProperty("ToplevelTypes", Members).SetValue(null, module);
    Call(New("Mono.CSharp.Driver", ctx), "Parse", module);
    if (failed()) return false;

    var outputFile = (string)Get(settings, "OutputFile");
    var importer = reuse ? KeptImporter(module) : New("Mono.CSharp.StaticImporter", module);
    var loader = New("Mono.CSharp.StaticLoader", importer, ctx);
    if (reuse) Set(loader, "domain", keptDomain);
    var assembly = New("Mono.CSharp.AssemblyDefinitionStatic", module, loader, Path.GetFileName(outputFile), outputFile);
    Call(assembly, "Create", Get(loader, "Domain"));
    Call(module, "CreateContainer");
    Call(importer, "AddCompiledAssembly", assembly);
    loader.GetType().GetProperty("CompiledAssembly", Members).SetValue(loader, assembly);
    var root = Get(module, "GlobalRootNamespace");
    if (reuse) {
      Set(loader, "loaded_names", keptNames);
      var corlib = Corlib(module, keptCorlib);
      Set(loader, "corlib", corlib);
      if (keptNamespaces == null || !CopyNamespaces(keptNamespaces, root)) {
        Import(importer, corlib, keptLoaded, keptRoot, root);
      }
    } else {
      Forget();
      var found = new object[] { module, null, null };
      Method(loader.GetType(), "LoadReferencesCore", 3).Invoke(loader, found);
      var compiledTypes = Copy((IDictionary)Get(importer, "compiled_types"));
      var corlib = Corlib(module, found[1]);
      Set(loader, "corlib", corlib);
      Call(importer, "InitializeBuiltinTypes", Get(ctx, "BuiltinTypes"), corlib);
      int warnings = (int)Get(report, "Warnings");
      Import(importer, corlib, (IList)found[2], root, root);
      // References that gave errors are read again next time, and report again.
      if (key != null && !failed()) {
        Keep(key, loader, found[1], (IList)found[2], root);
        KeepImporter(importer, ctx, assembly, compiledTypes);
        bool silent = (int)Get(report, "Warnings") == warnings;
        if (silent) keptNamespaces = ImportedNamespaces(importer, report, corlib, (IList)found[2], root);
      }
    }
    return Finish(ctx, module, loader, assembly, root, failed);
  }

  void Keep(string key, object loader, object corlib, IList loaded, object root) {
    keptKey = key;
    keptDomain = Get(loader, "domain");
    keptCorlib = corlib;
    keptLoaded = loaded;
    keptNames = Get(loader, "loaded_names");
    keptRoot = root;
  }

  // `compiledBefore`: the importer's compiled types before this compile's
  // own joined them (the built-in ones join after).
  void KeepImporter(object importer, object ctx, object assembly, IDictionary compiledBefore) {
    keptImporter = importer;
    keptBuiltins = Get(ctx, "BuiltinTypes");
    keptAssemblies = Copy((IDictionary)Get(importer, "assembly_2_definition"));
    keptAssemblies.Remove(Get(assembly, "Builder"));
    keptCompiledTypes = Copy((IDictionary)Get(importer, "compiled_types"));
    foreach (var own in compiledBefore.Keys) keptCompiledTypes.Remove(own);
  }

  // The kept importer, serving `module` as a fresh one would.
  object KeptImporter(object module) {
    Set(keptImporter, "module", module);
    Set(keptImporter, "assembly_2_definition", Copy(keptAssemblies));
    Set(keptImporter, "compiled_types", Copy(keptCompiledTypes));
    return keptImporter;
  }

  object Corlib(object module, object corlib) {
    return corlib == null || (bool)Get(corlib, "__IsMissing") ? Get(Get(module, "DeclaringAssembly"), "Builder") : corlib;
  }

  // The references into this compile's namespaces, as the loader's
  // LoadReferences imports them; `loadedRoot` stands for `root`.
  void Import(object importer, object corlib, IList loaded, object loadedRoot, object root) {
    Call(importer, "ImportAssembly", corlib, root);
    foreach (var entry in loaded) {
      var ns = entry.GetType().GetProperty("Item1").GetValue(entry);
      var reference = entry.GetType().GetProperty("Item2").GetValue(entry);
      Call(importer, "ImportAssembly", reference, ReferenceEquals(ns, loadedRoot) ? root : ns);
    }
  }

  // The namespaces the references fill on their own, imported again into a
  // namespace tree of their own without reporting; null when a reference
  // goes into an aliased namespace, which a copy would not reach.
  object ImportedNamespaces(object importer, object report, object corlib, IList loaded, object loadedRoot) {
    foreach (var entry in loaded) {
      if (!ReferenceEquals(entry.GetType().GetProperty("Item1").GetValue(entry), loadedRoot)) return null;
    }
    var imported = New("Mono.CSharp.GlobalRootNamespace");
    Call(report, "DisableReporting");
    try {
      Import(importer, corlib, loaded, loadedRoot, imported);
    } finally {
      Call(report, "EnableReporting");
    }
    return imported;
  }

  // Fills `root` with the types of `imported` as importing the references
  // would, each namespace made in the same order. A namespace that this
  // compile's own code declared types in gets copies of the imported type
  // lists; any other shares the imported table, which after the import only
  // lookups read (their cache is the namespace's own), so a compile costs
  // the same however many types the references hold.
  // False, with nothing changed, when a namespace of `root` already names
  // one of those types or was looked into: importing decides those cases.
  bool CopyNamespaces(object imported, object root) {
    var all = (IDictionary)Get(imported, "all_namespaces");
    var existing = (IDictionary)Get(root, "all_namespaces");
    foreach (DictionaryEntry entry in all) {
      var target = existing[entry.Key];
      if (target == null) continue;
      var cached = (IDictionary)Get(target, "cached_types");
      var types = (IDictionary)Get(target, "types");
      var adding = (IDictionary)Get(entry.Value, "types");
      if (cached != null && cached.Count > 0) return false;
      if (types == null || adding == null) continue;
      foreach (var name in adding.Keys) {
        if (types.Contains(name)) return false;
      }
    }
    foreach (DictionaryEntry entry in all) {
      var name = (string)entry.Key;
      var target = name.Length == 0 ? root : Call(root, "GetNamespace", name, true);
      var adding = (IDictionary)Get(entry.Value, "types");
      if (adding != null) {
        var types = (IDictionary)Get(target, "types");
        if (types == null) {
          Set(target, "types", adding);
        } else {
          foreach (DictionaryEntry type in adding) types.Add(type.Key, CopyList(type.Value));
        }
      }
      var extensions = (IList)Get(entry.Value, "extension_method_types");
      if (extensions != null) {
        var targetExtensions = (IList)Get(target, "extension_method_types");
        if (targetExtensions == null) {
          targetExtensions = (IList)Activator.CreateInstance(extensions.GetType());
          Set(target, "extension_method_types", targetExtensions);
        }
        foreach (var type in extensions) targetExtensions.Add(type);
      }
    }
    return true;
  }

  // A namespace's list of the types of one name, which a later import may change in place.
  static object CopyList(object list) {
    var array = list as Array;
    return array != null ? array.Clone() : Activator.CreateInstance(list.GetType(), list);
  }

  static IDictionary Copy(IDictionary table) { return (IDictionary)Activator.CreateInstance(table.GetType(), table); }

  // The driver's steps after the references are in.
  bool Finish(object ctx, object module, object loader, object assembly, object root, Func<bool> failed) {
    if (!(bool)Call(Get(ctx, "BuiltinTypes"), "CheckDefinitions", module)) return false;
    Call(loader, "LoadModules", assembly, root);
    Call(module, "InitializePredefinedTypes");
    Call(module, "Define");
    if (failed()) return false;
    Call(assembly, "Resolve");
    if (failed()) return false;
    Call(assembly, "Emit");
    if (failed()) return false;
    Call(module, "CloseContainer");
    Call(assembly, "EmbedResources");
    if (failed()) return false;
    Call(assembly, "Save");
    return !failed();
  }

  // The options of a compile (its .cs sources and its output left out) and
  // the size and modification time of each referenced file; null for any
  // other argument, which could change what loads in ways this does not follow.
  static string ReferenceKey(string[] arguments) {
    var key = new StringBuilder();
    foreach (string argument in arguments) {
      if (argument.StartsWith("/out:")) continue;
      if (argument.StartsWith("/reference:")) {
        var file = new FileInfo(argument.Substring("/reference:".Length));
        if (!file.Exists) return null;
        key.Append(argument).Append('|').Append(file.Length).Append('|').Append(file.LastWriteTimeUtc.Ticks).Append('\n');
      } else if (argument == "/nologo" || argument.StartsWith("/preferreduilang:") || argument.StartsWith("/target:")) {
        key.Append(argument).Append('\n');
      } else if (!argument.EndsWith(".cs")) {
        return null;
      }
    }
    return key.ToString();
  }

  Type Type(string name) {
    var type = mcs.GetType(name);
    if (type == null) throw new MissingMemberException(name);
    return type;
  }

  object New(string type, params object[] arguments) {
    return Activator.CreateInstance(Type(type), Members, null, arguments, null);
  }

  static MethodInfo Method(Type type, string name, int parameters) {
    for (var t = type; t != null; t = t.BaseType) {
      foreach (var m in t.GetMethods(Members | BindingFlags.DeclaredOnly)) {
        if (m.Name == name && m.GetParameters().Length == parameters) return m;
      }
    }
    throw new MissingMemberException(type.FullName, name);
  }

  static object Call(object target, string name, params object[] arguments) {
    return Method(target.GetType(), name, arguments.Length).Invoke(target, arguments);
  }

  static FieldInfo Field(Type type, string name) {
    for (var t = type; t != null; t = t.BaseType) {
      var field = t.GetField(name, Members | BindingFlags.DeclaredOnly);
      if (field != null) return field;
    }
    throw new MissingMemberException(type.FullName, name);
  }

  static object Get(object target, string name) {
    var property = target.GetType().GetProperty(name, Members);
    return property != null ? property.GetValue(target) : Field(target.GetType(), name).GetValue(target);
  }

  static void Set(object target, string name, object value) { Field(target.GetType(), name).SetValue(target, value); }
}
