// The diagram program's bridge to the D2 package: one JSON request per line on standard input,
// one JSON reply per line on standard output. Compiled diagrams stay here under handles; the
// program gets summaries of them and asks for renders by handle.
//
// The package's own console output (its worker's included) never reaches the reply stream:
// process.stdout.write is silenced, and replies go out through the stream's own write. A pipe
// takes 64 KiB at a time, so a longer reply goes out in pieces as the program reads; each reply
// is awaited until it is out whole, before the next request is read and before the process
// ends. A reply that cannot go out whole ends the process, which the program sees as the end of
// the stream rather than waiting for the rest.
import { createInterface } from "node:readline";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const writeReply = process.stdout.write.bind(process.stdout);
process.stdout.on("error", () => process.exit(1));
process.stdout.write = () => true;
console.log = console.info = console.warn = console.error = console.debug = () => {};

const here = dirname(fileURLToPath(import.meta.url));
const { D2 } = await import(join(here, "node-esm", "index.js"));

const d2 = new D2();
const compiled = new Map();
let nextHandle = 1;

const send = (reply) =>
  new Promise((resolve) => {
    writeReply(JSON.stringify(reply) + "\n", (error) => {
      if (error) process.exit(1);
      resolve();
    });
  });

// The text of a value node of the syntax tree: a string or number scalar.
function scalarText(value) {
  if (!value) return undefined;
  for (const kind of ["unquoted_string", "double_quoted_string", "single_quoted_string"]) {
    if (value[kind]) return (value[kind].value || []).map((part) => part.string ?? "").join("");
  }
  if (value.number) return String(value.number.raw ?? value.number.value);
  return undefined;
}

function keyName(mapKey) {
  const path = mapKey?.key?.path;
  if (!path || path.length !== 1) return undefined;
  return scalarText(path[0]);
}

function mapEntry(nodes, name) {
  for (const node of nodes || []) {
    if (node.map_key && !node.map_key.edges && keyName(node.map_key) === name) return node.map_key;
  }
  return undefined;
}

// The configuration the diagram writes under vars → d2-config: which of its settings are present.
function configuration(ast) {
  const config = mapEntry(mapEntry(ast?.nodes, "vars")?.value?.map?.nodes, "d2-config");
  const nodes = config?.value?.map?.nodes;
  if (!nodes) return { present: false };
  const engine = mapEntry(nodes, "layout-engine");
  return {
    present: true,
    engine: engine ? scalarText(engine.value) ?? "" : undefined,
    themeID: mapEntry(nodes, "theme-id") !== undefined,
    themeOverrides: mapEntry(nodes, "theme-overrides") !== undefined,
  };
}

function iconRecord(icon) {
  if (!icon) return null;
  return { scheme: icon.Scheme || "", opaque: icon.Opaque || "", host: icon.Host || "",
           path: icon.Path || "" };
}

// The width and height of the inner <svg> of a pad-8 render: the bounding box plus 16.
async function paddedSize(diagram) {
  const svg = await d2.render(diagram, { pad: 8, noXMLTag: true });
  const inner = /<svg class="[^"]*" width="(\d+)" height="(\d+)"/.exec(svg);
  return inner ? { width: Number(inner[1]), height: Number(inner[2]) } : { width: 0, height: 0 };
}

// Text is measured with the faces the request gives (base64 TrueType); bold stands in for
// semibold.
async function compile(request) {
  const faces = request.faces || {};
  const options = { pad: 8, fontRegular: faces.regular, fontBold: faces.bold,
                    fontItalic: faces.italic, fontSemibold: faces.bold };
  if (request.layout) options.layout = request.layout;
  const result = await d2.compile({ fs: request.files, inputPath: "index", options });
  const handle = nextHandle++;
  compiled.set(handle, result);
  const root = result.graph.root?.attributes || {};
  const diagram = result.diagram;
  return {
    handle,
    shapes: diagram.shapes.map((shape) => ({
      type: shape.type, label: shape.label || "", fontSize: shape.fontSize || 0,
      icon: iconRecord(shape.icon), width: Math.round(shape.width || 0),
      height: Math.round(shape.height || 0),
    })),
    connections: diagram.connections.map((connection) => ({
      label: connection.label || "", fontSize: connection.fontSize || 0,
      labels: [connection.srcLabel, connection.dstLabel].filter(Boolean).map((label) => ({
        label: label.label || "", fontSize: label.fontSize || 0 })),
    })),
    root: {
      shape: root.shape?.value || "", direction: root.direction?.value || "",
      grid: Boolean(root.gridRows || root.gridColumns), fill: Boolean(root.style?.fill),
    },
    config: configuration(result.graph.ast),
    size: await paddedSize(diagram),
  };
}

async function render(request) {
  const result = compiled.get(request.handle);
  if (!result) throw new Error("no diagram under handle " + request.handle);
  const diagram = structuredClone(result.diagram);
  for (const [index, opaque] of request.icons || []) {
    diagram.shapes[index].icon = { Scheme: "data", Opaque: opaque, User: null, Host: "", Path: "",
      RawPath: "", OmitHost: false, ForceQuery: false, RawQuery: "", Fragment: "", RawFragment: "" };
  }
  if (request.rootFill) diagram.root.fill = request.rootFill;
  const settled = result.renderOptions || {};
  const options = { pad: 8, noXMLTag: true, sketch: Boolean(settled.sketch) };
  if (request.ownTheme) {
    if (settled.themeID != null) options.themeID = settled.themeID;
    if (settled.themeOverrides) options.themeOverrides = settled.themeOverrides;
  } else {
    options.themeID = 0;
    if (request.themeOverrides) options.themeOverrides = request.themeOverrides;
  }
  return { svg: await d2.render(diagram, options) };
}

try {
  await d2.ready;
  await send({ ready: true });
} catch (error) {
  await send({ error: String(error?.message ?? error) });
  process.exit(0);
}

const lines = createInterface({ input: process.stdin });
for await (const line of lines) {
  let request;
  try {
    request = JSON.parse(line);
    await send(request.op === "render" ? await render(request) : await compile(request));
  } catch (error) {
    await send({ error: String(error?.message ?? error) });
  }
}
process.exit(0);
