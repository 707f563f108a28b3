import { boot } from "./boot";
import "./styles.css";

const root = document.getElementById("app");
if (root) boot(root);
