// Talks to the MCP server through the official TypeScript SDK client: lists
// the tools and calls two of them, then prints what it saw as one JSON line.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [, , runtime] = process.argv;
const transport = new StdioClientTransport({
  command: runtime,
  args: ["brevane.mcp_server"],
  env: process.env,
  stderr: "ignore",
});
const client = new Client({ name: "brevane-test", version: "1.0.0" });
await client.connect(transport);
const listed = await client.listTools();
const verify = await client.callTool({
  name: "zuraza_verify_code",
  arguments: { code: "def run(app):\n    return app.ActiveDocument\n" },
});
const introspect = await client.callTool({ name: "zuraza_introspect", arguments: {} });
console.log(JSON.stringify({
  protocol: transport.protocolVersion ?? null,
  names: listed.tools.map((tool) => tool.name),
  verify_ok: JSON.parse(verify.content[0].text).ok,
  introspect_error: introspect.isError === true ? JSON.parse(introspect.content[0].text).error : null,
}));
await client.close();
